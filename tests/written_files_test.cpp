// The files a run writes as root (the upgrade log, the writer's trace, the
// install journal, the listing of open files): whatever another user
// planted at their paths, a link or a second name of another file, is
// replaced, never written through, and every file is made 0644 whatever
// the umask. And a journal line no reader could parse without recursing
// 300,000 levels deep is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/journal.h"
#include "tests/ctl_board.h"

namespace ctl_test {
namespace {

using testsupport::file_exists;
using testsupport::write_file;

constexpr const char* kTracePath = "/mnt/nand3/update.txt";
constexpr const char* kOpenFilesPath = "/mnt/nand/lsof.txt";
constexpr const char* kVictim = "/mnt/nand2/app.conf";
constexpr const char* kVictimText = "setting=1\n";

// Sets the process's umask (and so its children's) for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

enum class Planted { kNothing, kSymlink, kHardLink };

// A whole install that writes every one of the files: the journal is on and
// a stuck AI mount makes the run list the open files before it goes on.
TEST(WrittenFiles, PlantedLinksAreReplacedAndEveryFileIs0644UnderAUmaskOf0) {
  struct Case {
    const char* path;
    Planted planted;
  };
  std::vector<Case> cases;
  for (const char* path : {kUpgradeLogPath, kTracePath, kJournalPath, kOpenFilesPath}) {
    for (Planted planted : {Planted::kNothing, Planted::kSymlink, Planted::kHardLink}) {
      cases.push_back({path, planted});
    }
  }
  Umask mask(0);
  for (const Case& c : cases) {
    const char* kind = c.planted == Planted::kNothing   ? "nothing"
                       : c.planted == Planted::kSymlink ? "a symbolic link"
                                                        : "a hard link";
    SCOPED_TRACE(std::string(kind) + " at " + c.path);
    Board board;
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    spec.kernel_size = 40000;
    spec.fs_size = 90000;
    Release rel = upgrade_test::pack(board, spec);
    board.fault({"stuck-mount=/mnt/nand4"});
    ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);
    write_file(board.root(kVictim), kVictimText);
    const std::string path = board.root(c.path);
    // Nothing at the path: the file is new (the journal, made by --enable).
    if (c.planted != Planted::kNothing) ::unlink(path.c_str());
    if (c.planted == Planted::kSymlink) {
      ASSERT_EQ(::symlink(kVictim, path.c_str()), 0);  // the board's own file
    } else if (c.planted == Planted::kHardLink) {
      ASSERT_EQ(::link(board.root(kVictim).c_str(), path.c_str()), 0);
    }

    ProcessResult r = update(board, {"-u", rel.image});
    EXPECT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(read_file(board.root(kVictim)), kVictimText);
    for (const char* written : {kUpgradeLogPath, kTracePath, kJournalPath, kOpenFilesPath}) {
      SCOPED_TRACE(written);
      struct stat st;
      ASSERT_EQ(::lstat(board.root(written).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_EQ(board.log(), upgrade_test::expected_log(0, "update success!\n"));
    EXPECT_EQ(read_file(board.root(kTracePath)).rfind("11111111111111\n", 0), 0u);
    Json journal = parse_document(upctl(board, {"journal", "--json"}), "journal");
    ASSERT_EQ(journal["runs"].size(), 1u) << journal;
    EXPECT_EQ(journal["runs"][0]["finished"], Json(true));
  }
}

// A link planted at the log's path pointing at the debug marker: the
// refused run's log does not make the marker, so the date rule still holds
// at the next run.
TEST(WrittenFiles, ALogLinkToTheDebugMarkerDoesNotLiftTheDateRule) {
  Board board;
  ImageSpec old;
  old.version = version_text(board.family(), 9, 1, 3);
  old.date = "2022/1/1";  // older than the running release (2023/5/10)
  Release rel = upgrade_test::pack(board, old);
  ASSERT_EQ(::symlink("/tmp/updbg", board.root(kUpgradeLogPath).c_str()), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first run" : "second run");
    ProcessResult r = update(board, {"-u", rel.image});
    EXPECT_EQ(r.status, 240) << r.err;
    EXPECT_NE(r.err.find("The time of update_firmware[2022.1.1] < cur_firmware[2023.5.10]"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(board.root("/tmp/updbg")));
  }
  EXPECT_EQ(board.boot_preview().kernel_bank, 1);
}

// A line nested 300,000 levels deep (and one just past the limit) is
// skipped by upctl journal and status, which show the run around it.
TEST(WrittenFiles, AJournalLineNestedTooDeepIsSkipped) {
  Board board;
  ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);
  auto nested = [](int levels) {
    return "{\"step\":\"gate\",\"x\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}\n";
  };
  write_file(board.root(kJournalPath), "{\"step\":\"start\",\"schema\":1,\"image\":\"old\"}\n" +
                                           nested(300000) + nested(kJournalMaxDepth + 1) +
                                           "{\"step\":\"result\",\"code\":0,\"message\":\"ok\"}\n");
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "--json" : "text");
    std::vector<std::string> args = {"journal"};
    if (json) args.push_back("--json");
    ProcessResult r = upctl(board, args);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    if (json) {
      Json doc = parse_document(r, "journal");
      ASSERT_EQ(doc["runs"].size(), 1u) << doc;
      EXPECT_EQ(doc["runs"][0]["steps"].size(), 2u) << doc;
      EXPECT_EQ(doc["runs"][0]["finished"], Json(true));
    } else {
      EXPECT_EQ(r.out, "run 1\n  start image=old schema=1\n  result code=0 message=ok\n");
    }
  }
  ProcessResult status = upctl(board, {"status", "--json"});
  ASSERT_TRUE(status.exited) << "signal " << status.signal;
  EXPECT_EQ(parse_document(status, "status")["journal"]["last_run"]["steps"], Json(2));
}

}  // namespace
}  // namespace ctl_test
