/*
 * Plants different things at a fixed path, opens that path with open_written_file or
 * fopen_written_file, and checks what stands there afterwards. Each test installs a host-backed
 * platform first, because the functions under test go through the current platform, while the
 * checks look at the same files from the host side. A plain file must be opened in place, and a
 * link or FIFO must give way to a new file without its target changing. The open_files checks at
 * the end show that no descriptor is left behind, on success or on error.
 */
#include "platform/written_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

constexpr const char* kPath = "/mnt/nand/file.log";
// The file that planted links lead to; its text must read the same after the writes.
constexpr const char* kTarget = "/mnt/nand/app.conf";
constexpr const char* kTargetText = "keep me\n";

// Sets the process's umask for the life of the object.
class Umask {
 public:
  // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it has to be put back before another test creates files.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

enum class Planted { kNothing, kPlainFile, kSymlink, kDanglingSymlink, kHardLink, kFifo };

struct Case {
  const char* what;
  Planted planted;
  // Passed to open_written_file as they stand, without O_CREAT, which the function implies.
  int flags;
  // What the file holds after "new" is written: the old bytes kept or not.
  const char* after;
  mode_t mode;  // the file's mode after
};

// What stands at the path decides whether the file is written as it is or
// created anew; the target of a link is never touched.
TEST(WrittenFile, ALinkOrAnotherFileAtThePathIsReplacedAndTheNewFileIs0644) {
  // The plain file starts as "old\n" with mode 0600. O_RDWR without O_TRUNC writes three bytes
  // over its start and leaves the newline, which gives "new\n". An appended link gives "new" and
  // not "keep me\nnew", since the replacement starts empty.
  const Case cases[] = {
      {"nothing there, umask 0", Planted::kNothing, O_WRONLY | O_TRUNC, "new", 0644},
      {"a plain file, truncated", Planted::kPlainFile, O_WRONLY | O_TRUNC, "new", 0600},
      {"a plain file, appended", Planted::kPlainFile, O_WRONLY | O_APPEND, "old\nnew", 0600},
      {"a plain file, read and written", Planted::kPlainFile, O_RDWR, "new\n", 0600},
      {"a symbolic link to a file", Planted::kSymlink, O_WRONLY | O_TRUNC, "new", 0644},
      {"a symbolic link, appended", Planted::kSymlink, O_WRONLY | O_APPEND, "new", 0644},
      {"a dangling symbolic link", Planted::kDanglingSymlink, O_WRONLY | O_TRUNC, "new", 0644},
      {"a hard link to a file", Planted::kHardLink, O_WRONLY | O_TRUNC, "new", 0644},
      {"a hard link, appended", Planted::kHardLink, O_WRONLY | O_APPEND, "new", 0644},
      {"a FIFO", Planted::kFifo, O_WRONLY | O_TRUNC, "new", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::HostRootPlatform root;
    testsupport::ScopedPlatform installed(&root);
    // With a umask of 0 nothing is taken off a mode given at creation, so a file created wider
    // than 0644 would show in the mode check.
    Umask mask(0);
    root.put_file(kTarget, kTargetText);
    const std::string path = root.host(kPath);
    const std::string target = root.host(kTarget);
    switch (c.planted) {
      case Planted::kNothing:
        break;
      case Planted::kPlainFile:
        root.put_file(kPath, "old\n");
        // Differs from the 0644 of a created file, so the mode afterwards tells a file that was
        // kept from one that was replaced.
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        break;
      case Planted::kSymlink:
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
      case Planted::kDanglingSymlink:
        // Nothing exists at this target. A create that followed the link would make it, which the
        // file_exists check below would catch.
        ASSERT_EQ(symlink(root.host("/tmp/updbg").c_str(), path.c_str()), 0);
        break;
      case Planted::kHardLink:
        // A hard link is a regular file to lstat; its link count of 2 is what marks it for
        // replacement.
        ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
        break;
      case Planted::kFifo:
        // No reader opens this FIFO, so a blocking open for writing would hang the test here.
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        break;
    }
    platform::UniqueFd fd(platform::open_written_file(kPath, c.flags));
    ASSERT_TRUE(fd.valid()) << strerror(errno);
    ASSERT_EQ(root.write(fd.get(), "new", 3), 3);
    fd.reset();

    EXPECT_EQ(testsupport::read_file(target), kTargetText);
    EXPECT_FALSE(testsupport::file_exists(root.host("/tmp/updbg")));
    struct stat st;
    // lstat, not stat: a link still standing at the path must show as a link, not as its target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(testsupport::read_file(path), c.after);
    EXPECT_EQ(root.open_files(), 0);
  }
}

// A directory at the path is an error, left as it is; so is a path whose
// directory is missing.
TEST(WrittenFile, ADirectoryOrAMissingDirectoryIsAnError) {
  testsupport::HostRootPlatform root;
  testsupport::ScopedPlatform installed(&root);
  root.make_dir(kPath);
  // Cleared so that the value checked below must come from the call.
  errno = 0;
  EXPECT_EQ(platform::open_written_file(kPath, O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(errno, EISDIR);
  struct stat st;
  ASSERT_EQ(lstat(root.host(kPath).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  errno = 0;
  // lstat fails with ENOENT as for a file not yet there, and the create then fails with ENOENT
  // too. As that is not EEXIST, it is returned without another attempt.
  EXPECT_EQ(platform::open_written_file("/no/such/dir/file", O_WRONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(root.open_files(), 0);
}

// The stream form: "w+" through a link writes a new file and reads it back.
TEST(WrittenFile, TheStreamFormReplacesALinkToo) {
  for (testsupport::FileHome home :
       {testsupport::FileHome::kHostDirectory, testsupport::FileHome::kMemory}) {
    testsupport::HostRootPlatform root(home);
    testsupport::ScopedPlatform installed(&root);
    Umask mask(0);
    root.put_file(kTarget, kTargetText);
    // The link is planted with a host call, so the memory home goes without it and covers plain
    // creation through the stream form.
    if (home == testsupport::FileHome::kHostDirectory) {
      ASSERT_EQ(symlink(root.host(kTarget).c_str(), root.host(kPath).c_str()), 0);
    }
    platform::UniqueFile file(platform::fopen_written_file(kPath, "w+"));
    ASSERT_TRUE(file.valid()) << strerror(errno);
    fputs("line\n", file.get());
    // A stream open for both needs a flush or a positioning call between writing and reading;
    // rewind also goes back to the line's start.
    rewind(file.get());
    char back[16] = {};
    ASSERT_NE(fgets(back, sizeof(back), file.get()), nullptr);
    EXPECT_STREQ(back, "line\n");
    file.reset();
    std::string text;
    ASSERT_TRUE(root.get_file(kTarget, &text));
    EXPECT_EQ(text, kTargetText);
    ASSERT_TRUE(root.get_file(kPath, &text));
    EXPECT_EQ(text, "line\n");
    struct stat st;
    ASSERT_EQ(root.stat(kPath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    errno = 0;
    // A mode that cannot write is refused before the path is opened, so the file stays as it was.
    EXPECT_EQ(platform::fopen_written_file(kPath, "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(root.open_files(), 0);
  }
}

}  // namespace
