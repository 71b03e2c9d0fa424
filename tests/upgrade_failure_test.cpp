// Failing upgrades as real processes: each row asserts the ResultCode, the
// exit status, the message on standard error, the log, and that the board
// still boots what it booted before the run.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

constexpr uint32_t kPage = 2048;
// Sizes of the release the rows install: whole pages, so that the counts of
// page programs and reads of each job are known exactly.
constexpr uint32_t kKernelSize = 64 * kPage;
constexpr uint32_t kFsSize = 2048 * kPage;

// Flash operation counts of the rows' upgrade on a default board, from a
// run of the same upgrade without faults.
struct Counts {
  uint64_t programs_before_fs = 0;         // kernel pages and its record's store
  uint64_t programs_before_boot_args = 0;  // everything up to the last store
  uint64_t read_in_fs_readback = 0;        // a page read in the middle of fs2's read-back
  uint64_t programs_before_last_copy = 0;  // up to the last store's second copy
  uint64_t erases_before_last_store = 0;   // up to the last store's first erase
  uint64_t programs_before_marker = 0;     // up to the marker's store (the last before the jobs)
  uint64_t programs_per_store = 0;         // both copies of one store
};

ImageSpec base_spec(const Board& board);

const Counts& counts() {
  static const Counts c = [] {
    Counts out;
    const uint64_t k = kKernelSize / kPage, f = kFsSize / kPage;
    // Programs and reads of one environment store: a run that stores one
    // variable against a run that stores none.
    Board probe;
    EXPECT_EQ(probe.update({}).status, 0);
    uint64_t load_reads = probe.figures().page_reads;
    EXPECT_EQ(probe.update({"-D", "3"}).status, 0);
    uint64_t store_reads = probe.figures().page_reads - load_reads;
    uint64_t store = probe.figures().page_programs;
    uint64_t store_erases = probe.figures().block_erases;

    Board board;
    Release rel = pack(board, base_spec(board));
    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_EQ(r.status, 0) << r.err;
    sim::Figures fig = board.figures();
    // The stores: those before the jobs (the gate's own and the marker's),
    // the ker2 record, the fs2 record, and bootargs with bootcmd in one.
    EXPECT_EQ((fig.page_programs - k - f) % store, 0u);
    uint64_t before_jobs = (fig.page_programs - k - f) / store - 3;
    out.programs_before_fs = before_jobs * store + k + store;
    out.programs_before_boot_args = fig.page_programs - store;
    out.read_in_fs_readback = fig.page_reads - 2 * store_reads - f / 2;
    // A store writes the other copy first, then the current one.
    out.programs_before_last_copy = fig.page_programs - store / 2;
    out.erases_before_last_store = fig.block_erases - store_erases;
    out.programs_before_marker = (before_jobs - 1) * store;
    out.programs_per_store = store;
    return out;
  }();
  return c;
}

struct Row {
  const char* name;
  int code;
  // Prepares the board (and may change the image spec) before the run.
  std::function<void(Board&, ImageSpec&)> setup;
  // Arms the fault just before the run, after the release is packed (and
  // may change the packed image); the operation counts of the same upgrade
  // without faults are in counts().
  std::function<void(Board&, const Release&)> arm;
  std::vector<std::string> err_parts;  // texts standard error must hold, in order
  int jobs_done = 0;                   // 1: the kernel written and recorded, 2: also the root
  sim::BoardOptions board = {};        // the board the row runs on
  std::vector<std::string> absent_records = {};  // records the board still lacks after the run
};

std::string result_text(int code) {
  switch (code) {
    case -2:
      return "verify update firmware faild!\n";
    case -4:
      return "update ptb partition faild!\n";
    case -9:
      return "update kernel partition faild!\n";
    case -10:
      return "update filesys partition faild!\n";
    default: {
      char text[64];
      snprintf(text, sizeof(text), "ErrCode(0x%08x) \n", static_cast<unsigned>(code));
      return text;
    }
  }
}

void set_text(Board& board, const char* option, const std::string& value) {
  ProcessResult r = board.update({option, value});
  ASSERT_EQ(r.status, 0) << r.err;
}

ImageSpec base_spec(const Board& board) {
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.kernel_size = kKernelSize;
  spec.fs_size = kFsSize;
  return spec;
}

TEST(UpgradeFailure, EachFailureLeavesTheBoardBootingWhatItBootedBefore) {
  const std::string no_fs_args = "mem=256M console=ttyAMA0,115200 root=/dev/nfs rw";
  // The default table without its last partition, "ai".
  sim::BoardOptions no_ai_partition;
  no_ai_partition.partitions = {{"uboot", 1 << 20}, {"env1", 512 << 10}, {"env2", 512 << 10},
                                {"ker1", 4 << 20},  {"ker2", 4 << 20},   {"fs1", 40 << 20},
                                {"fs2", 40 << 20},  {"cfg", 4 << 20},    {"oem", 2 << 20},
                                {"rsd", 2 << 20}};
  std::vector<Row> rows = {
      {"payload CRC mismatch",
       -2,
       nullptr,
       [](Board&, const Release& rel) {
         std::string raw = read_file(rel.host_image);
         raw[rel.header.entries[kEntryKer].offset + 1000] ^= 0x01;
         testsupport::write_file(rel.host_image, raw);
       },
       {"Verify update firmware faild!\n"}},
      {"no =fs in bootargs",
       -4,
       [&](Board& b, ImageSpec&) { set_text(b, "--bootargs", no_fs_args); },
       nullptr,
       {"cmdline: " + no_fs_args + " \n", "bootargs not find fs, maybe NFS!\n"}},
      {"no ker in bootcmd",
       -4,
       [](Board& b, ImageSpec&) {
         set_text(b, "--bootcmd", "nand read 0x82000000 0x400000; bootm");
       },
       nullptr,
       {" bootcmd is null!\n"}},
      {"bootargs names the other bank",
       -10,
       [](Board& b, ImageSpec&) {
         set_text(b, "--bootargs",
                  "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw "
                  "rootfstype=ubifs init=/linuxrc");
       },
       nullptr,
       {"unknow fs partition or current fs mismatch bootargs fs!\n"}},
      {"running bank unknown",
       -10,
       [](Board& b, ImageSpec&) {
         testsupport::write_file(b.root("/proc/cmdline"),
                                 "mem=256M console=ttyAMA0,115200 root=/dev/nfs rw\n");
       },
       nullptr,
       {"unknow fs partition or current fs mismatch bootargs fs!\n"}},
      {"image without kernel",
       -9,
       [](Board&, ImageSpec& s) { s.kernel_size = 0; },
       nullptr,
       {"No filesys image!\n"}},
      {"image without root file system",
       -10,
       [](Board& b, ImageSpec& s) {
         s.fs_size = 0;
         // Without a root payload the image has no date; the debug marker
         // lets it past the gate's date rule.
         testsupport::write_file(b.root("/tmp/updbg"), "");
       },
       nullptr,
       {"No filesys image!\n"}},
      {"erase command fails",
       composite_code(kEraseFailed, true, kKernelBit),
       nullptr,
       [](Board& b, const Release&) { b.fault({"fail-command=/usr/sbin/flash_erase"}); },
       {"Fail on erase mtd device!\n"}},
      {"page program fails in fs2",
       composite_code(kPageWriteFailed, true, kRootFsBit),
       nullptr,
       [](Board& b, const Release&) {
         b.fault({"fail-program=" + std::to_string(counts().programs_before_fs + 100)});
       },
       {"Pwrite file to mtd fail.\n"},
       1},
      {"read fails during the read-back of fs2",
       composite_code(kPageReadFailed, false, kRootFsBit),
       nullptr,
       [](Board& b, const Release&) {
         b.fault({"fail-read=" + std::to_string(counts().read_in_fs_readback)});
       },
       {"pread mtd: Input/output error\n"},
       1},
      {"bit flipped on read-back of fs2",
       composite_code(kReadBackCrcMismatch, false, kRootFsBit),
       nullptr,
       [](Board& b, const Release&) {
         b.fault({"flip-read=" + std::to_string(counts().read_in_fs_readback)});
       },
       {"Check flash data crc failed. \n"},
       1},
      {"AI job on a board without an ai partition",
       composite_code(kDeviceOpenFailed, true, kAiBit),
       [](Board& b, ImageSpec& s) { s.ai_version = version_text(b.family(), 9, 1, 3); },
       nullptr,
       {"open flash: Is a directory\n"},
       2,
       no_ai_partition},
      // The last store fails in the erase of the other copy (so none of its
      // pages is programmed); the copy in use is then left as it was (the
      // program fault armed for its rewrite is not reached), keeps the old
      // settings, and the boot loader takes it.
      {"storing the boot settings fails",
       18,
       nullptr,
       [](Board& b, const Release&) {
         b.fault({"fail-erase=" + std::to_string(counts().erases_before_last_store + 1),
                  "fail-program=" + std::to_string(counts().programs_before_boot_args + 1)});
       },
       {"set boot args  faild!\n"},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Board board(row.board);
    ImageSpec spec = base_spec(board);
    if (row.setup) row.setup(board, spec);
    if (testing::Test::HasFatalFailure()) return;
    Release rel = pack(board, spec);
    if (row.arm) row.arm(board, rel);
    Boot before = board.boot_preview();
    auto env_before = board.env();

    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.code & 0xFF) << r.out << r.err;
    size_t at = 0;
    for (const std::string& part : row.err_parts) {
      size_t found = r.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << part << "\nin: " << r.err;
      if (found != std::string::npos) at = found + part.size();
    }
    std::string message = result_text(row.code);
    ASSERT_GE(r.err.size(), message.size());
    EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
    EXPECT_EQ(board.log(), expected_log(row.code, message));

    board.fault({"clear"});
    Boot after = board.boot();
    EXPECT_EQ(after.text, before.text);
    auto env_after = board.env();
    EXPECT_EQ(env_after["bootargs"], env_before["bootargs"]);
    EXPECT_EQ(env_after["bootcmd"], env_before["bootcmd"]);
    for (const std::string& name : row.absent_records) {
      EXPECT_FALSE(board.record(name).present) << name;
    }
    // A run that stops before its first write (the negative codes) leaves
    // the records as they were; one that stopped in a job leaves the marker
    // naming what it had not verified, and no record of it.
    const bool marked = row.code > 0;
    const std::string marker = env_after.count("upfw_writing") ? env_after["upfw_writing"] : "";
    if (row.jobs_done >= 1) {
      EXPECT_EQ(board.record("ker2").version, rel.header.entries[kEntryKer].version);
      EXPECT_EQ(board.record("ker2").size, rel.header.entries[kEntryKer].size);
    } else if (marked) {
      EXPECT_FALSE(board.record("ker2").present);
      EXPECT_NE((" " + marker + " ").find(" ker2 "), std::string::npos) << marker;
    } else {
      EXPECT_EQ(env_after["ker2"], env_before["ker2"]);
    }
    if (row.jobs_done >= 2) {
      EXPECT_EQ(board.record("fs2").version, rel.header.entries[kEntryFs].version);
      EXPECT_EQ(board.record("fs2").size, rel.header.entries[kEntryFs].size);
    } else if (marked) {
      EXPECT_FALSE(board.record("fs2").present);
      EXPECT_NE((" " + marker + " ").find(" fs2 "), std::string::npos) << marker;
    } else {
      EXPECT_EQ(env_after["fs2"], env_before["fs2"]);
    }
    if (!marked) {
      EXPECT_EQ(env_after.count("upfw_writing"), 0u);
    }
  }
}

// A store that fails in one of its two copies, as the boot loader then sees
// it: when the copy it takes holds the whole store (the second copy's write
// failed), the store is done and the run goes on; when it takes the earlier
// copy (the first write failed), the failure stands. The run's result, the
// log, upctl status and the boot agree, and the next upgrade works.
TEST(UpgradeFailure, AStoreThatFailsInOneCopyEndsAsTheBootLoaderWillTakeIt) {
  struct Case {
    const char* name;
    std::function<uint64_t()> fail_at;  // the page program that fails
    int status;
    std::string log;
    int next_bank;  // booted after the run
  };
  const uint64_t half = counts().programs_per_store / 2;
  const Case cases[] = {
      {"the final switch's second copy", [] { return counts().programs_before_last_copy + 1; }, 0,
       expected_log(0, "update success!\n"), 2},
      {"the final switch's first copy", [] { return counts().programs_before_boot_args + 1; }, 18,
       expected_log(18, "ErrCode(0x00000012) \n"), 1},
      {"the marker's second copy", [half] { return counts().programs_before_marker + half + 1; }, 0,
       expected_log(0, "update success!\n"), 2},
      {"the marker's first copy", [] { return counts().programs_before_marker + 1; }, 224,
       expected_log(kEnvironmentNoRoom, "update env faild, nothing written!\n"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    Release rel = pack(board, base_spec(board));
    board.fault({"fail-program=" + std::to_string(c.fail_at())});
    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(board.log(), c.log);
    const bool done = c.status == 0;
    EXPECT_EQ(r.err.find("Warning: environment copy ") != std::string::npos, done) << r.err;
    board.fault({"clear"});

    // upctl status: the copy in use is a valid one, and names the bank the
    // boot loader starts.
    ProcessResult s =
        testsupport::run({tool("upctl"), "status", "--json"}, {"UPDATE_BOARD=" + board.dir()});
    ASSERT_EQ(s.status, 0) << s.err;
    nlohmann::json doc = nlohmann::json::parse(s.out);
    const int current = doc["environment"]["current_copy"].get<int>();
    EXPECT_TRUE(doc["environment"]["copies"][current - 1]["crc_ok"].get<bool>());
    EXPECT_EQ(doc["next_bank"], c.next_bank);

    Boot b = board.boot();
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_EQ(b.kernel_bank, c.next_bank);
    EXPECT_EQ(b.root_bank, c.next_bank);
    if (c.next_bank == 2) {
      EXPECT_EQ(b.kernel, rel.kernel_name);
      EXPECT_EQ(b.rootfs, rel.rootfs_name);
    }

    // The next upgrade, from the bank that now runs, works and boots.
    Release again = pack(board, base_spec(board));
    ProcessResult retry = board.update({"-u", again.image});
    EXPECT_EQ(retry.status, 0) << retry.err;
    Boot after = board.boot();
    ASSERT_TRUE(after.ok) << after.text;
    EXPECT_EQ(after.kernel_bank, 3 - c.next_bank);
    EXPECT_EQ(after.root_bank, 3 - c.next_bank);
  }
}

}  // namespace
}  // namespace upgrade_test
