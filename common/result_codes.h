// The result codes of update, named once. A run ends with one of the run's
// codes (logged in the upgrade log and given to exit, whose low 8 bits the
// parent sees), or with a composite code of a failed partition job: the
// writer's or the read-back's step code, with kWriteFailedBit when the write
// itself failed, and the partition's bit. kResultCodeTable below gives each
// code its meaning, its logged message and what an operator does about it;
// the message table of a run's result, the documentation's table and the
// manual page are made from it.
#ifndef COMMON_RESULT_CODES_H_
#define COMMON_RESULT_CODES_H_

#include <stdint.h>

// Codes of a run (the update run, the compatibility gate, the extraction).
constexpr int kUpdateSuccess = 0;          // every planned partition written and switched to
constexpr int kUpdateFailed = -1;          // a generic failure (header, gate, options, -a, -l)
constexpr int kVerifyFailed = -2;          // a payload's CRC-32 differs from its entry
constexpr int kAnalysisFailed = -3;        // (in the message table only)
constexpr int kPartitionTableFailed = -4;  // the records, /proc/mtd or the boot texts unusable
constexpr int kBootLoaderFailed = -6;      // (in the message table only)
constexpr int kHalFailed = -7;             // (in the message table only)
constexpr int kDspFailed = -8;             // (in the message table only)
constexpr int kKernelFailed = -9;          // no kernel payload, or the kernel bank unknown
constexpr int kFilesysFailed = -10;        // no root payload, or the root bank not the running one
constexpr int kCmdlineFailed = -11;        // (in the message table only)
constexpr int kKernel1Mismatch = -12;      // (in the message table only)
constexpr int kKernel2Mismatch = -13;      // (in the message table only)
constexpr int kDdrMismatch = -14;          // (in the message table only)
constexpr int kCpuMismatch = -15;          // the gate: another processor family
constexpr int kVersionRefused = -16;       // the gate: the date or a minimum-version rule
constexpr int kQuiesceFailed = -17;        // quiescing gave up (the run goes on)
constexpr int kEnvironmentNoRoom = -32;    // the environment cannot take the run's stores
constexpr int kUnsignedImage = -48;        // no trailer
constexpr int kUnknownKey = -49;           // the key id names no installed key
constexpr int kBadSignature = -50;         // the signature does not verify
constexpr int kBadKey = -51;               // a key file or the key directory is unusable
constexpr int kUnsafeImage = -52;          // not root's, or writable by group or others
constexpr int kEntryInTrailer = -53;       // a payload entry reaches into the trailer
constexpr int kImageChanged = -54;         // the image changed after it was verified
constexpr int kBelowFloor = -55;           // the image's security epoch is below the floor
constexpr int kUnsafeInput = -56;          // a file that steers the run fails the root-owned rule
constexpr int kHeldPayloadTooLarge = -57;  // a held payload is over the limit
constexpr int kBootSettingsStoreFailed = 18;  // every job done, bootargs/bootcmd not stored
constexpr int kQuiesceLogCode = 255;          // logged by quiescing when it gives up

// Step codes of a partition job: the writer's 1 to 11 and the read-back's
// (2, 3, 4 and 8 are both's).
constexpr int kEraseFailed = 1;           // writer: flash_erase failed
constexpr int kDeviceOpenFailed = 2;      // the MTD device cannot be opened
constexpr int kDeviceInfoFailed = 3;      // the geometry query failed
constexpr int kUnknownFlash = 4;          // a geometry not taken
constexpr int kInputOpenFailed = 5;       // writer: the image cannot be opened
constexpr int kNotPageAligned = 6;        // writer: the payload is not whole pages
constexpr int kDoesNotFit = 7;            // writer: the payload is larger than the partition
constexpr int kBadBlockQueryFailed = 8;   // a bad-block query failed
constexpr int kInputReadFailed = 9;       // writer: a short read from the image
constexpr int kPageWriteFailed = 10;      // writer: a page program failed
constexpr int kPartiallyWritten = 11;     // writer: good blocks or the image ended early
constexpr int kPageReadFailed = 12;       // read-back: a page read failed
constexpr int kPartiallyRead = 13;        // read-back: good blocks ended early
constexpr int kReadBackCrcMismatch = 14;  // read-back: the CRC-32 differs
constexpr int kNoPartitionRecord = 15;    // read-back: no record of the partition's name
constexpr int kRecordStoreFailed = 17;    // read-back: storing the record failed

// Bits of a composite code.
constexpr uint32_t kWriteFailedBit = 0x800;  // the write failed (else the read-back)
constexpr uint32_t kBootLoaderBit = 0x100;   // the boot loader's partition
constexpr uint32_t kKernelBit = 0x200;       // the kernel's partition
constexpr uint32_t kRootFsBit = 0x400;       // the root file system's partition
constexpr uint32_t kAiBit = 0x80;            // the AI partition

// The composite code of a failed job: its step code, kWriteFailedBit when
// the write failed, and the partition's bit.
constexpr int composite_code(int step_code, bool write_failed, uint32_t partition_bit) {
  return static_cast<int>(static_cast<uint32_t>(step_code) | (write_failed ? kWriteFailedBit : 0u) |
                          partition_bit);
}

// What a code is.
enum class ResultKind {
  kRun,    // a run's result (logged, the exit status)
  kStep,   // a partition job's step code (part of a composite code)
  kBit,    // a bit of a composite code
  kOther,  // an operation's result that is not a run's (not logged as one)
};

struct ResultCodeInfo {
  int code;
  ResultKind kind;
  const char* name;     // the constant's name
  const char* message;  // the message table's text (without its newline), or nullptr
  const char* meaning;  // what happened
  const char* action;   // what an operator does about it
  // What the log holds where that is not the message table's text for the
  // code (nullptr: it is).
  const char* logged = nullptr;
};

// Every code above, in this order.
inline constexpr ResultCodeInfo kResultCodeTable[] = {
    {kUpdateSuccess, ResultKind::kRun, "kUpdateSuccess", "update success!",
     "every planned partition was written, read back, compared and recorded; bootargs and "
     "bootcmd name the new bank",
     "reboot to start it; upctl status shows the next bank"},
    {kUpdateFailed, ResultKind::kRun, "kUpdateFailed", "update faild!",
     "the update run could not read the image header; or the gate could not read the image, "
     "found no product code or the AI support missing; or -a could not extract the image's "
     "command; or an option error or a failed -l",
     "check the image path and file (mkupfw --info IMAGE), the AI mask, /dev/shm; correct the "
     "command line",
     "`update faild!` from the update run; the gate and `-a` log their own message; not logged "
     "after an option error or `-l`"},
    {kVerifyFailed, ResultKind::kRun, "kVerifyFailed", "verify update firmware faild!",
     "a payload's CRC-32 does not match its entry: the image is damaged",
     "copy the image again; mkupfw --info names the entry"},
    {kAnalysisFailed, ResultKind::kRun, "kAnalysisFailed", "analysis update firmware faild!",
     "never returned: the table keeps its message", "none"},
    {kPartitionTableFailed, ResultKind::kRun, "kPartitionTableFailed",
     "update ptb partition faild!",
     "the partition records or /proc/mtd could not be read, a boot text is too long, bootargs "
     "has no =fs (a network root) or bootcmd no ker; nothing was written",
     "update --show and upctl status; boot from flash or set --bootargs/--bootcmd"},
    {kBootLoaderFailed, ResultKind::kRun, "kBootLoaderFailed", "update bld partition faild!",
     "never returned: the table keeps its message", "none"},
    {kHalFailed, ResultKind::kRun, "kHalFailed", "update hal partition faild!",
     "never returned: the table keeps its message", "none"},
    {kDspFailed, ResultKind::kRun, "kDspFailed", "update dsp partition faild!",
     "never returned: the table keeps its message", "none"},
    {kKernelFailed, ResultKind::kRun, "kKernelFailed", "update kernel partition faild!",
     "the image has no kernel payload, or the running kernel bank is neither 1 nor 2; nothing "
     "was written",
     "repack with a kernel; check bootcmd with upctl status"},
    {kFilesysFailed, ResultKind::kRun, "kFilesysFailed", "update filesys partition faild!",
     "the image has no root file system payload, or the fsN in bootargs is not the running bank "
     "(switched or upgraded and not yet rebooted); nothing was written",
     "repack with a root file system; or reboot first (upctl status shows both banks)"},
    {kCmdlineFailed, ResultKind::kRun, "kCmdlineFailed", "update cmdline faild!",
     "never returned: the table keeps its message", "none"},
    {kKernel1Mismatch, ResultKind::kRun, "kKernel1Mismatch", "kernel 1 version mismatch!",
     "never returned: the table keeps its message", "none"},
    {kKernel2Mismatch, ResultKind::kRun, "kKernel2Mismatch", "kernel 2 version mismatch!",
     "never returned: the table keeps its message", "none"},
    {kDdrMismatch, ResultKind::kRun, "kDdrMismatch", "ddr dismatch!",
     "never returned: the table keeps its message", "none"},
    {kCpuMismatch, ResultKind::kRun, "kCpuMismatch", nullptr,
     "the gate: the image's root file system names another processor family than the fs1 and "
     "fs2 records",
     "use an image built for this camera's family",
     "the gate's own message (`CPU not match firmware, ...`)"},
    {kVersionRefused, ResultKind::kRun, "kVersionRefused", nullptr,
     "the gate: the firmware date rule or a minimum-version rule refused the image",
     "use a newer release",
     "the rule's own message (`The time of update_firmware[...] ...`, `... version must >= ...`)"},
    {kQuiesceFailed, ResultKind::kOther, "kQuiesceFailed", nullptr,
     "quiescing could not read /proc/mounts or unmount the AI file systems; the run goes on",
     "none (see kQuiesceLogCode)"},
    {kEnvironmentNoRoom, ResultKind::kRun, "kEnvironmentNoRoom",
     "update env faild, nothing written!",
     "the environment cannot hold every record, the marker and the switch the run would store, "
     "an environment copy has too few good blocks, or the first write failed; nothing was "
     "erased",
     "upctl check shows the store that does not fit, upctl status each copy's bad blocks; remove "
     "variables the camera does not need and run again"},
    {kUnsignedImage, ResultKind::kRun, "kUnsignedImage", nullptr,
     "the camera holds keys and the image has no signature trailer", "sign it (mkupfw --sign KEY)",
     "the refusal's own message"},
    {kUnknownKey, ResultKind::kRun, "kUnknownKey", nullptr,
     "the trailer's key id matches no key on the camera",
     "sign with a key the camera holds, or provision the key first", "the refusal's own message"},
    {kBadSignature, ResultKind::kRun, "kBadSignature", nullptr,
     "the signature does not verify: the image changed after it was signed",
     "fetch or sign the image again", "the refusal's own message"},
    {kBadKey, ResultKind::kRun, "kBadKey", nullptr,
     "/etc/update/keys holds no usable key, is not root's, is writable by group or others or "
     "cannot be listed: every image is refused",
     "repair /etc/update/keys in the root file system", "the refusal's own message"},
    {kUnsafeImage, ResultKind::kRun, "kUnsafeImage", nullptr,
     "with keys installed, the image file is not root's or is writable by group or others",
     "chown root IMAGE; chmod go-w IMAGE", "the refusal's own message"},
    {kEntryInTrailer, ResultKind::kRun, "kEntryInTrailer", nullptr,
     "a payload entry ends inside the signature trailer: a damaged or forged image",
     "pack and sign it again with mkupfw", "the refusal's own message"},
    {kImageChanged, ResultKind::kRun, "kImageChanged", "image changed, update stopped!",
     "a piece of a payload read after the verification differs from the one verified: the file "
     "was rewritten while the run went on; nothing was switched",
     "upload the image again, make sure nothing writes to it while update runs, run again",
     "`image changed, update stopped!` (`-a`: its own message)"},
    {kBelowFloor, ResultKind::kRun, "kBelowFloor", nullptr,
     "with keys installed, the signed image's security epoch is below upfw_floor",
     "install a release of the floor's epoch or higher (upctl check shows both)",
     "the refusal's own message"},
    {kUnsafeInput, ResultKind::kRun, "kUnsafeInput", nullptr,
     "with keys installed, /tmp/sensor_type, /tmp/ai_type or /tmp/ai_update is not a root-owned "
     "regular file of one link that only root may write",
     "remove the file, or have root write it", "the refusal's own message"},
    {kHeldPayloadTooLarge, ResultKind::kRun, "kHeldPayloadTooLarge", nullptr,
     "a streamed install: the boot loader's payload, held in memory whole, is over the hold "
     "limit; nothing was written",
     "raise the hold limit, or install the image from a file with update -u",
     "its own message (upctl install's streamed run)"},
    {kBootSettingsStoreFailed, ResultKind::kRun, "kBootSettingsStoreFailed", nullptr,
     "every partition was written, verified and recorded, but storing bootargs and bootcmd "
     "failed: the board still boots the old bank",
     "upctl status; run update -u again, without rebooting"},
    {kQuiesceLogCode, ResultKind::kRun, "kQuiesceLogCode", nullptr,
     "quiescing could not unmount the AI file systems within its limit; the run went on and its "
     "own log replaces this one",
     "look at /mnt/nand/lsof.txt for the processes holding /mnt/nand4 or /mnt/nand5, run again",
     "`Umount ai part more than 30.`"},
    {kEraseFailed, ResultKind::kStep, "kEraseFailed", nullptr,
     "writer: flash_erase of the partition failed", "run again; repeated: worn flash"},
    {kDeviceOpenFailed, ResultKind::kStep, "kDeviceOpenFailed", nullptr,
     "the MTD device cannot be opened (a partition missing from /proc/mtd)",
     "check /proc/mtd (upctl check predicts it)"},
    {kDeviceInfoFailed, ResultKind::kStep, "kDeviceInfoFailed", nullptr,
     "the MTD geometry query failed", "check the MTD driver"},
    {kUnknownFlash, ResultKind::kStep, "kUnknownFlash", nullptr,
     "a flash geometry the writer does not take (for example 4096-byte pages)",
     "none on this camera: the flash is not the one the tool knows"},
    {kInputOpenFailed, ResultKind::kStep, "kInputOpenFailed", nullptr,
     "writer: the image cannot be opened", "check the image file"},
    {kNotPageAligned, ResultKind::kStep, "kNotPageAligned", nullptr,
     "writer: the payload is not a whole number of pages (not with the tool's own jobs)", "none"},
    {kDoesNotFit, ResultKind::kStep, "kDoesNotFit", nullptr,
     "writer: the payload is larger than the partition", "pack a smaller payload"},
    {kBadBlockQueryFailed, ResultKind::kStep, "kBadBlockQueryFailed", nullptr,
     "a bad-block query failed", "check the MTD driver; run again"},
    {kInputReadFailed, ResultKind::kStep, "kInputReadFailed", nullptr,
     "writer: a short read from the image", "copy the image again"},
    {kPageWriteFailed, ResultKind::kStep, "kPageWriteFailed", nullptr,
     "writer: a page program failed", "run again; repeated: worn flash"},
    {kPartiallyWritten, ResultKind::kStep, "kPartiallyWritten", nullptr,
     "writer: the partition ran out of good blocks before the payload ended, or the image ended "
     "early",
     "upctl status shows the bad blocks, upctl check whether the payload fits"},
    {kPageReadFailed, ResultKind::kStep, "kPageReadFailed", nullptr,
     "read-back: a page read failed", "run again; repeated: worn flash"},
    {kPartiallyRead, ResultKind::kStep, "kPartiallyRead", nullptr,
     "read-back: the partition's good blocks ended before the payload was read back",
     "upctl status shows the bad blocks, upctl check whether the payload fits"},
    {kReadBackCrcMismatch, ResultKind::kStep, "kReadBackCrcMismatch", nullptr,
     "read-back: the CRC-32 read back differs from the entry's", "run again; repeated: worn flash"},
    {kNoPartitionRecord, ResultKind::kStep, "kNoPartitionRecord", nullptr,
     "read-back: no record of the partition's name (0x10F: no uboot record)",
     "check the records with update -v"},
    {kRecordStoreFailed, ResultKind::kStep, "kRecordStoreFailed", nullptr,
     "read-back: storing the partition's record failed", "upctl status; run again"},
    {static_cast<int>(kWriteFailedBit), ResultKind::kBit, "kWriteFailedBit", nullptr,
     "in a composite code: the write failed (without it: the read-back or the record)",
     "see the step code"},
    {static_cast<int>(kBootLoaderBit), ResultKind::kBit, "kBootLoaderBit", nullptr,
     "in a composite code: the boot loader's partition, which has no second copy",
     "do not reboot or cut the power before an upgrade has written it again"},
    {static_cast<int>(kKernelBit), ResultKind::kBit, "kKernelBit", nullptr,
     "in a composite code: the kernel partition of the other bank", "run the upgrade again"},
    {static_cast<int>(kRootFsBit), ResultKind::kBit, "kRootFsBit", nullptr,
     "in a composite code: the root file system partition of the other bank",
     "run the upgrade again"},
    {static_cast<int>(kAiBit), ResultKind::kBit, "kAiBit", nullptr,
     "in a composite code: the AI partition, which has no second copy",
     "do not reboot or cut the power before an upgrade has written it again"},
};

#endif  // COMMON_RESULT_CODES_H_
