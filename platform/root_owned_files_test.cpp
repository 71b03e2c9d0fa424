/*
 * Checks the root-owned rule against real files, links, FIFOs and directories, both through a
 * RootOwnedFiles wrapper and through open_root_owned directly. A table-driven test builds one kind
 * of entry per case, puts it through access, stat, fopen and open on the installed platform, and
 * compares the results and the captured output. A second test covers a path where nothing stands
 * and an open for writing.
 */
#include "platform/root_owned_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr const char* kMarker = "/tmp/marker";
constexpr const char* kOther = "/tmp/other";
// Static, because the wrapper keeps the pointer to this array and does not copy it.
const char* const kPaths[] = {kMarker};

// What stands at the marker's path.
enum class Kind { kFile, kSymlink, kHardLink, kFifo, kDirectory };

struct Case {
  const char* what;
  mode_t mode;
  uid_t owner;
  Kind kind;
  // The expected outcome of all four calls; `owner` is applied only to Kind::kFile, and `mode` is
  // unused for the two link kinds.
  bool counts;
};

TEST(RootOwnedFiles, AMarkerCountsOnlyWhenRootsAndSaysSoOnceWhenNot) {
  const Case cases[] = {
      {"root's, 0644", 0644, 0, Kind::kFile, true},
      {"root's, 0600", 0600, 0, Kind::kFile, true},
      {"writable by the group", 0664, 0, Kind::kFile, false},
      {"writable by others", 0646, 0, Kind::kFile, false},
      {"another user's", 0644, 1000, Kind::kFile, false},
      {"a link to a file of root's", 0644, 0, Kind::kSymlink, false},
      {"a hard link to a file of root's", 0644, 0, Kind::kHardLink, false},
      {"a FIFO of root's (and nothing blocks)", 0644, 0, Kind::kFifo, false},
      {"a directory of root's", 0755, 0, Kind::kDirectory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::HostRootPlatform root;
    // A fresh wrapper per case starts with reported_ cleared, so each failing case can print its
    // line again.
    platform::RootOwnedFiles markers(&root, kPaths, 1);
    testsupport::ScopedPlatform installed(&markers);
    root.put_file(kOther, "7\n");
    const std::string host = root.host(kMarker);
    root.put_file("/etc/passwd", "root\n");
    // The target passes the rule by itself, so the link cases fail only for the link: O_NOFOLLOW
    // refuses the symbolic one, and the hard one raises st_nlink to 2.
    ASSERT_EQ(chmod(root.host("/etc/passwd").c_str(), 0644), 0);
    switch (c.kind) {
      case Kind::kSymlink:
        ASSERT_EQ(symlink(root.host("/etc/passwd").c_str(), host.c_str()), 0);
        break;
      case Kind::kHardLink:
        ASSERT_EQ(link(root.host("/etc/passwd").c_str(), host.c_str()), 0);
        break;
      case Kind::kFifo:
        ASSERT_EQ(mkfifo(host.c_str(), c.mode), 0);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(mkdir(host.c_str(), c.mode), 0);
        break;
      case Kind::kFile:
        root.put_file(kMarker, "3\n");
        ASSERT_EQ(chmod(host.c_str(), c.mode), 0);
        // Giving a file to uid 1000 needs privilege, and so does setting uid 0 from another user.
        ASSERT_EQ(chown(host.c_str(), c.owner, c.owner), 0) << "run as root";
        break;
    }
    platform::Platform& os = platform::current();
    CaptureStdout();
    const bool accessed = os.access(kMarker, F_OK) == 0;
    // Saved at once, since the calls below may overwrite errno.
    const int access_errno = errno;
    struct stat st;
    const bool stated = os.stat(kMarker, &st) == 0;
    platform::UniqueFile stream(os.fopen(kMarker, "r"));
    platform::UniqueFd fd(os.open(kMarker, O_RDONLY, 0));
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(accessed, c.counts);
    EXPECT_EQ(stated, c.counts);
    EXPECT_EQ(stream.valid(), c.counts);
    EXPECT_EQ(fd.valid(), c.counts);
    if (c.counts) {
      char text[8] = {};
      EXPECT_EQ(fread(text, 1, sizeof(text) - 1, stream.get()), 2u);
      EXPECT_STREQ(text, "3\n");
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(access_errno, ENOENT);
      // Four calls met the failing file, yet the exact match allows one line: access printed it
      // and set reported_, which silences the other three.
      EXPECT_EQ(out, std::string(kMarker) +
                         " is ignored: signed images take it only when root owns it and only root "
                         "may write it\n");
    }
    // The rule itself, below the wrapper: EPERM for what stands there and fails it.
    platform::UniqueFd direct(platform::open_root_owned(root, kMarker));
    EXPECT_EQ(direct.valid(), c.counts);
    if (!c.counts) {
      EXPECT_EQ(errno, EPERM);
    }
    // Other paths are not looked at.
    EXPECT_EQ(os.access(kOther, F_OK), 0);
    // Mode 0666 would fail the rule (0666 & 022 is 022), but index_of finds no match for this
    // path, so fopen goes straight to the target.
    ASSERT_EQ(chmod(root.host(kOther).c_str(), 0666), 0);
    platform::UniqueFile other(os.fopen(kOther, "r"));
    EXPECT_TRUE(other.valid());
  }
}

// ENOENT from the open is not EPERM, so open_checked returns before its report and nothing is
// printed.
TEST(RootOwnedFiles, AMissingMarkerStaysMissingAndWritesPassThrough) {
  testsupport::HostRootPlatform root;
  platform::RootOwnedFiles markers(&root, kPaths, 1);
  testsupport::ScopedPlatform installed(&markers);
  platform::Platform& os = platform::current();
  CaptureStdout();
  EXPECT_NE(os.access(kMarker, F_OK), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform::open_root_owned(root, kMarker), -1);
  EXPECT_EQ(errno, ENOENT);
  // O_WRONLY makes the wrapper's open skip the check and forward the flags and mode, so the file
  // is created.
  platform::UniqueFd fd(os.open(kMarker, O_WRONLY | O_CREAT, 0600));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace
