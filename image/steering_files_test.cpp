/*
 * Runs check_steering_files against real files under a host directory that HostRootPlatform maps
 * paths into. The first test crosses every steering path with every kind of object, one object at
 * a time; the second covers absence, all files present together, and which of two bad files is
 * reported. Both put objects in place with make and install the platform before the check, which
 * finds it through platform::current().
 */
#include "image/steering_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/markers.h"
#include "image/image.h"
#include "image/signature.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"

namespace {

using testsupport::HostRootPlatform;

// What stands at a steering file's path.
enum class Kind { kRoots, kOtherUsers, kGroupWritable, kSymlink, kHardLink, kFifo, kDirectory };

struct Case {
  const char* what;
  Kind kind;
  bool safe;
};

// Puts what `kind` says at `path`.
void make(HostRootPlatform& root, const char* path, Kind kind) {
  // Needs the parent directory of `path` to exist already, since the links, the FIFO and the
  // directory are created by plain system calls.
  const std::string host = root.host(path);
  root.put_file("/etc/target", "imx334\n");
  // An explicit mode keeps the umask from deciding what the links lead to.
  ASSERT_EQ(chmod(root.host("/etc/target").c_str(), 0644), 0);
  switch (kind) {
    case Kind::kRoots:
    case Kind::kOtherUsers:
    case Kind::kGroupWritable:
      root.put_file(path, "1\n");
      // 0664 differs from 0644 by the group write bit alone, so a refusal can come from nothing
      // else.
      ASSERT_EQ(chmod(host.c_str(), kind == Kind::kGroupWritable ? 0664 : 0644), 0);
      if (kind == Kind::kOtherUsers) {
        // Changing the owner needs privilege, so this case works only when the tests run as root.
        ASSERT_EQ(chown(host.c_str(), 65534, 65534), 0);
      }
      break;
    case Kind::kSymlink:
      ASSERT_EQ(symlink(root.host("/etc/target").c_str(), host.c_str()), 0);
      break;
    case Kind::kHardLink:
      // Owner and mode stay acceptable here; only the link count, now 2, sets this file apart from
      // the good one.
      ASSERT_EQ(link(root.host("/etc/target").c_str(), host.c_str()), 0);
      break;
    case Kind::kFifo:
      // A plain blocking open for reading would wait here for a writer and hang the test.
      ASSERT_EQ(mkfifo(host.c_str(), 0644), 0);
      break;
    case Kind::kDirectory:
      ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
      break;
  }
}

TEST(SteeringFiles, EachMustBeRootsWhenItIsThere) {
  const Case cases[] = {
      {"root's, 0644", Kind::kRoots, true},
      {"another user's", Kind::kOtherUsers, false},
      {"writable by the group", Kind::kGroupWritable, false},
      {"a link to a file of root's", Kind::kSymlink, false},
      {"a hard link to a file of root's", Kind::kHardLink, false},
      {"a FIFO (and nothing blocks)", Kind::kFifo, false},
      {"a directory", Kind::kDirectory, false},
  };
  for (const char* path : kSteeringFiles) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      // A new root for each case keeps the previous object off the path; declared before
      // `installed`, it also outlives the installation.
      HostRootPlatform root;
      testsupport::ScopedPlatform installed(&root);
      testsupport::make_dirs(root.host("/tmp"));
      make(root, path, c.kind);
      char message[kMessageBufferSize] = {};
      const int code = check_steering_files(message);
      if (c.safe) {
        EXPECT_EQ(code, 0);
        EXPECT_STREQ(message, "");
      } else {
        EXPECT_EQ(code, kUnsafeInput);
        // A process exit status keeps just the low eight bits, so those are pinned separately.
        EXPECT_EQ(code & 0xFF, 200);
        EXPECT_EQ(std::string(message),
                  "Unsafe input file " + std::string(path) +
                      ": it must be a regular file that root owns and only root may write\n");
      }
      EXPECT_EQ(root.open_files(), 0);
    }
  }
}

TEST(SteeringFiles, AbsentFilesAndFilesOfRootsPassAndTheFirstUnsafeOneIsNamed) {
  HostRootPlatform root;
  testsupport::ScopedPlatform installed(&root);
  char message[kMessageBufferSize] = {};
  EXPECT_EQ(check_steering_files(message), 0) << "not even /tmp";
  testsupport::make_dirs(root.host("/tmp"));
  EXPECT_EQ(check_steering_files(message), 0);
  for (const char* path : kSteeringFiles) make(root, path, Kind::kRoots);
  EXPECT_EQ(check_steering_files(message), 0);
  // The other markers are not steering files: they keep their own rule.
  make(root, kDebugMarker, Kind::kOtherUsers);
  EXPECT_EQ(check_steering_files(message), 0);
  // Both files are spoiled, yet only /tmp/ai_type is expected in the message, which pins its place
  // before the update marker in kSteeringFiles.
  ASSERT_EQ(chown(root.host(kAiUpdateMarker).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(root.host(kAiTypeFile).c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_steering_files(message), kUnsafeInput);
  EXPECT_EQ(std::string(message),
            "Unsafe input file /tmp/ai_type: it must be a regular file that root owns and only "
            "root may write\n");
}

}  // namespace
