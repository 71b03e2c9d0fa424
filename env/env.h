// The boot environment store: the redundant boot-loader environment kept on
// two MTD devices, loaded once per process, read, set and printed.
//
// This is the store's header for the rest of the program: the load, the
// variable operations and the release, with the device table, layout sizes
// and default environment they rest on. The store's state (env/env_store.h)
// and its flash I/O (env/env_flash.h) are private to env/; env/'s tests look
// at the state through env_store.h.
#ifndef ENV_ENV_H_
#define ENV_ENV_H_

#include <stddef.h>
#include <stdint.h>

// One environment device.
struct EnvDevice {
  char name[16];          // device node, "/dev/mtd1"
  uint32_t offset;        // byte position of the copy in the device
  uint32_t env_size;      // bytes in one copy
  uint32_t erase_size;    // erase block size
  uint32_t sector_count;  // erase blocks the copy must lie within
  uint8_t flash_type;     // MTD type, learned when the copy is read
};

constexpr uint32_t kEnvSize = 0x40000;
constexpr uint32_t kEnvEraseSize = 0x80000;
constexpr size_t kDefaultEnvironmentSize = 180;

// How the flag bytes of the two copies are kept.
enum FlagScheme : uint8_t {
  kFlagSchemeNone = 0,
  kFlagSchemeBoolean = 1,
  kFlagSchemeIncremental = 2,
};
constexpr uint8_t active_flag = 1;
constexpr uint8_t obsolete_flag = 0;

// The 180-byte default environment.
extern const unsigned char default_environment[kDefaultEnvironmentSize];

// Devices and format.
int env_configure();
uint32_t env_data_size();

// One change of an environment write: `value` set, or, with a null value,
// every entry of `name` deleted.
struct EnvChange {
  const char* name;
  const char* value;
};

// What a write to flash tells the store's caller: the changes written (in
// order), the copy in use before and after the write (0 or 1) with its flag
// byte, whether the write failed after the copy the boot loader takes was
// complete (settled: the store is done), and the result: 0 when the store
// is done, else the write's failure (negative).
struct EnvWriteReport {
  const EnvChange* changes;
  int count;
  int copy_before;
  int copy;
  uint8_t flag_before;
  uint8_t flag_after;
  bool settled;
  int result;
};
// Told of every write the store makes to flash, done or failed (not of a dry
// run's sets, nor of a set that fails before the write): `written` is called
// with `context` once the write has ended, before the set returns. The
// caller passes it to the load; it holds until the release.
struct EnvWriteObserver {
  void (*written)(const EnvWriteReport& report, void* context) = nullptr;
  void* context = nullptr;
};

// Variable operations.
int env_load(EnvWriteObserver observer = {});
// How a load takes the exclusive lock on the two devices: waiting for
// another holder (what env_load does; a wait of more than a second is said
// once on standard error), failing at once with EWOULDBLOCK
// when another run holds it, or not at all (for a reader that changes
// nothing and must not wait).
enum EnvLockMode : uint8_t { kEnvLockWait = 0, kEnvLockTry = 1, kEnvLockNone = 2 };
int env_load_locked(EnvLockMode mode, EnvWriteObserver observer = {});
// Whether another run holds the environment lock now, without loading or
// waiting: 1 when it does, 0 when it is free (taken and let go at once), -1
// when the first device cannot be configured or opened.
int env_lock_busy();

// What the load found in each copy, and which copy is in use (0 or 1).
struct EnvCopyState {
  bool crc_ok;
  uint8_t flag;
};
// Fills both states and returns the copy in use, or -1 when nothing is
// loaded. Both CRCs bad means the default environment is in use.
int env_copy_states(EnvCopyState states[2]);

// Where one copy lies on its device and whether a store can write it. On
// NAND the copy is read and written block by block at the device's own erase
// size inside the copy's range (512 KiB on the board), skipping bad blocks;
// it cannot be written when the range has too few good blocks to hold it.
constexpr int kEnvBadBlocksListed = 16;
struct EnvCopyBlocks {
  char device[16];                    // "/dev/mtd1"
  uint32_t range_start;               // bytes into the device
  uint32_t range_size;                // bytes
  uint32_t block_size;                // the unit a copy is read and written in
  int bad_count;                      // bad blocks in the range
  uint32_t bad[kEnvBadBlocksListed];  // the first of them, as device offsets
  bool writable;                      // the range's good blocks can hold a copy
};
// Asks the device of `copy` (0 or 1) about its range. 0 with `out` filled,
// or -1 (after a message) when the devices are not configured, the device
// cannot be opened or a query fails.
int env_copy_writable(int copy, EnvCopyBlocks* out);

// A dry run: from here on every set changes the environment in memory only,
// exactly as it would before writing, and nothing reaches either device.
// Each set is noted (its variable names and its result) for the caller.
void env_set_dry_run(bool on);
struct EnvSetNote {
  char names[96];  // the variables of one set, separated by ','
  int result;      // 0, or -1 when the set failed (an overflow)
};
constexpr int kEnvSetNotes = 32;
// The sets noted since the dry run began, in order (at most kEnvSetNotes).
int env_set_notes(const EnvSetNote** notes);
const char* env_get(const char* name);
int env_set(const char* name, const char* value);
// Sets several variables and writes the environment once, so that they
// reach the flash together or not at all.
int env_set_many(const char* const* names, const char* const* values, int count);
// Makes every change in order and writes the environment once, as
// env_set_many does; deleting a variable that is not there changes nothing.
int env_change(const EnvChange* changes, int count);
// Bytes of the data area that new entries can still take (each entry takes
// its name, '=', value and NUL), and the bytes the entries of `name` take
// now; 0 when nothing is loaded.
size_t env_free_bytes();
size_t env_entry_bytes(const char* name);
int hs_printenv();
int env_release();
const char* env_match(const char* name, const char* entry);

#endif  // ENV_ENV_H_
