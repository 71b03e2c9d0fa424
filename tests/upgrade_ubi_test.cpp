// UBI root file systems through a whole upgrade: an image made with the
// platform's mkfs.ubifs (with and without -F) and ubinize installs, leaves
// its all-0xFF pages erased and boots; a damaged one does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

// The tests have boardsim make a UBI payload, pack it into a release as the root file system,
// install it with update, then judge the board by its figures and by the text of a simulated boot.
// inner_erased_pages() works out from the payload files how many pages the install has to leave
// erased. Damage and changed bootargs go into copies of an installed board, so one install serves
// several cases. The last test arms a power cut instead and needs no UBI tools. kPage is the page
// size used for counting.
constexpr uint32_t kPage = 2048;

// Both tools must be executable in one of these directories. PATH is not searched, so a tool
// installed elsewhere counts as absent and the tests that need it skip.
bool have_ubi_tools() {
  for (const char* name : {"mkfs.ubifs", "ubinize"}) {
    // Reset for each tool; otherwise finding the first would also vouch for the second.
    bool found = false;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/usr/local/sbin/"})
      found = found || access((std::string(dir) + name).c_str(), X_OK) == 0;
    if (!found) return false;
  }
  return true;
}

// All-0xFF pages of a payload (padded to whole pages) that a programmed page
// follows: the ones the board's figures can see left erased.
uint64_t inner_erased_pages(const std::string& data) {
  // pending holds the erased pages since the last programmed one and moves to seen only when
  // another programmed page turns up. With E for erased and P for programmed, E P E E P E gives 1
  // + 2 = 3; the final E stays in pending and is dropped.
  uint64_t pending = 0, seen = 0;
  for (size_t at = 0; at < data.size(); at += kPage) {
    std::string page = data.substr(at, kPage);
    // A short last page is filled up with 0xFF before the comparison, because a shorter string
    // could never equal a full erased page.
    page.resize(kPage, '\xFF');
    if (page == std::string(kPage, '\xFF')) {
      pending++;
    } else {
      seen += pending;
      pending = 0;
    }
  }
  return seen;
}

// Returns a bool because gtest's ASSERT macros need a void function. The EXPECT records the error
// text and the caller's ASSERT_TRUE ends the test.
bool make_ubi(const Board& board, const std::string& file, bool fixup) {
  std::vector<std::string> args = {"payload", "--ubi",     "-o",     file,
                                   "--name",  "rootfs U2", "--size", "600000"};
  if (!fixup) args.push_back("--no-free-space-fixup");
  ProcessResult r = board.boardsim(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// The offset comes from the board's own configuration, so the damage below follows the partition
// if the layout changes.
uint64_t fs2_offset(const Board& board) {
  sim::BoardConfig config;
  std::string error;
  EXPECT_EQ(sim::load_config(board.dir(), &config, &error), 0) << error;
  return config.partitions[config.partition_index("fs2")].offset;
}

// Overwrites one byte of the board's flash file in place; the file must exist and keeps its
// length. A failed ASSERT here leaves only this function, not the test that called it.
void poke(const std::string& dir, uint64_t offset, unsigned char value) {
  int fd = ::open((dir + "/nand.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

TEST(UpgradeUbi, AUbiRootInstallsLeavesItsErasedPagesAndBoots) {
  if (!have_ubi_tools()) GTEST_SKIP() << "mkfs.ubifs and ubinize are not installed";
  for (bool fixup : {true, false}) {
    SCOPED_TRACE(fixup ? "mkfs.ubifs -F" : "mkfs.ubifs without -F");
    // Each pass has its own board, so the page count and the boot belong to a single install.
    Board board;
    std::string ubi = board.tmp() / "rootfs.ubi";
    ASSERT_TRUE(make_ubi(board, ubi, fixup));
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    spec.fs_file = ubi;
    Release rel = pack(board, spec);
    ProcessResult r = board.update({"-u", rel.image});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Most of a small UBI image is erased space: it stays erased.
    const std::string image = read_file(ubi);
    // The two payloads are counted apart and then added. Joined into one string, the erased tail
    // of the first would be followed by a programmed page of the second and be counted wrongly.
    const uint64_t expected =
        inner_erased_pages(image) + inner_erased_pages(read_file(board.tmp() / "ker-R2"));
    // Guards against an equality that holds for a payload with hardly any erased pages. An image
    // of 1,048,576 bytes has 512 pages, so more than 128 must be erased.
    ASSERT_GT(expected, image.size() / kPage / 4);
    sim::Figures f = board.figures();
    EXPECT_EQ(f.pages_left_erased, expected);

    Boot b = board.boot();
    ASSERT_TRUE(b.ok) << b.text;
    // A successful boot alone could still be the old bank, so the bank is checked too.
    EXPECT_EQ(b.root_bank, 2);
    EXPECT_EQ(b.rootfs, "UBI volume rootfs");
  }
}

TEST(UpgradeUbi, ADamagedUbiRootOrAnotherVolumeDoesNotBoot) {
  if (!have_ubi_tools()) GTEST_SKIP() << "mkfs.ubifs and ubinize are not installed";
  Board board;
  std::string ubi = board.tmp() / "rootfs.ubi";
  ASSERT_TRUE(make_ubi(board, ubi, true));
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.fs_file = ubi;
  Release rel = pack(board, spec);
  ASSERT_EQ(board.update({"-u", rel.image}).status, 0);
  const uint64_t fs2 = fs2_offset(board);
  // A row either damages a byte or replaces the bootargs; offset 0 and nullptr mean leave alone.
  // Byte 60 starts the last four bytes of the 64-byte erase-counter header, which hold its CRC.
  // The reason has to be the complete text, since the output is compared whole.
  const struct {
    const char* name;
    uint64_t offset;  // byte of fs2 flipped (0: none)
    const char* bootargs;
    std::string reason;
  } rows[] = {
      {"erase-counter header CRC", 60, nullptr, "bad UBI erase-counter header CRC"},
      {"volume-identifier magic", 512, nullptr, "no UBI volume-identifier header (bad magic)"},
      {"another volume", 0,
       "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:other rw rootfstype=ubifs",
       "no UBI volume \"other\" in the volume table"},
      {"no volume", 0, "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 rw rootfstype=ubifs",
       "bootargs name no UBI volume (no \"root=ubi0:NAME\")"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter gives every row a new copy, copy-0 to copy-3, so the damage of one row cannot
    // cause the failure expected in the next.
    std::string copy = board.tmp() / ("copy-" + std::to_string(n++));
    copy_board(board.dir(), copy);
    if (row.offset != 0) poke(copy, fs2 + row.offset, 0x5A);
    if (row.bootargs != nullptr) {
      ProcessResult set =
          run({tool("update"), "--bootargs", row.bootargs}, {"UPDATE_BOARD=" + copy});
      ASSERT_EQ(set.status, 0) << set.err;
    }
    ProcessResult r = run({tool("boardsim"), "boot", copy});
    EXPECT_EQ(r.status, 1);
    // Both streams are joined and compared exactly, so an additional line on either of them fails
    // the row.
    EXPECT_EQ(r.out + r.err, "boot failed: rootfs fs2: " + row.reason + "\n");
  }
}

// A UBI image made for another page or erase block size packs and installs,
// but the board cannot attach it: the check says so before the run (exit 3,
// a person decides) and the board does not boot it.
TEST(UpgradeUbi, AnImageOfAnotherGeometryIsFlaggedByTheCheckAndDoesNotBoot) {
  if (!have_ubi_tools()) GTEST_SKIP() << "mkfs.ubifs and ubinize are not installed";
  // The first row is wrong in both sizes but expects the page size message, so the page check has
  // to come before the erase block check. The second row's page size fits, which lets it reach the
  // latter. Each reason is only the start of a message and is searched for, not compared whole.
  const struct {
    const char* page;
    const char* block;
    const char* reason;
  } rows[] = {
      {"4096", "262144", "UBI image made for another page size"},
      {"2048", "262144", "UBI image made for erase blocks"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.page) + "-byte pages, " + row.block + "-byte blocks");
    Board board;
    const std::string ubi = board.tmp() / "rootfs.ubi";
    ProcessResult made =
        board.boardsim({"payload", "--ubi", "-o", ubi, "--name", "rootfs U3", "--size", "600000",
                        "--page-size", row.page, "--block-size", row.block});
    ASSERT_EQ(made.status, 0) << made.err;
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    spec.fs_file = ubi;
    Release rel = pack(board, spec);

    ProcessResult check = run({tool("upctl"), "check", rel.image}, {"UPDATE_BOARD=" + board.dir()});
    EXPECT_EQ(check.status, 3) << check.out << check.err;
    EXPECT_NE(
        check.out.find(std::string("attention    fs2: the root file system would not boot: ") +
                       row.reason),
        std::string::npos)
        << check.out;

    ASSERT_EQ(board.update({"-u", rel.image}).status, 0);
    ProcessResult boot = board.boardsim({"boot", board.dir()});
    EXPECT_NE(boot.status, 0);
    EXPECT_NE(boot.out.find(std::string("boot failed: rootfs fs2: ") + row.reason),
              std::string::npos)
        << boot.out << boot.err;
  }
}

TEST(UpgradeUbi, APowerCutArmedPastTheEndIsReported) {
  Board board;
  // Armed before the update, with a count the run does not reach, so the run must succeed and the
  // cut must still be shown as armed.
  board.fault({"power-cut-after=100000"});
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  ASSERT_EQ(board.update({"-u", rel.image}).status, 0);
  sim::Figures f = board.figures();
  EXPECT_FALSE(f.power_cut);
  EXPECT_TRUE(f.power_cut_armed);
  EXPECT_EQ(f.power_cut_at, 100000u);
  ProcessResult show = board.boardsim({"show", board.dir()});
  // The mutation count is taken from the figures, so the check survives a change in how many
  // operations an install takes.
  EXPECT_NE(show.out.find("power cut armed at 100000, the run ended after " +
                          std::to_string(f.mutations) + " mutations\n"),
            std::string::npos)
      << show.out;
}

}  // namespace
}  // namespace upgrade_test
