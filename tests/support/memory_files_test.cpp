// The file cases: each runs once on files in a host directory and once on
// files in memory, and both runs must give the same trace (results, errno
// names and what was read). The host's file system is the reference.
#include "tests/support/memory_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/host_root.h"

namespace testsupport {
namespace {

// Writes the results of a case as text, one line for each, so that two runs can be compared as
// plain strings. Only values that must agree between the two homes may go in.
class Trace {
 public:
  // A result of a call that returns 0 or -1, or a count.
  void add(const std::string& what, long long result) {
    // The error name is read from errno here, so nothing that could change errno may come between
    // the failing call and add(). Any negative result is written as -1 with a name such as ENOENT.
    text_ += what;
    if (result < 0) {
      text_.append(" -1 ").append(strerrorname_np(errno));
    } else {
      text_.append(" ").append(std::to_string(result));
    }
    text_ += '\n';
  }
  // A descriptor: only whether there is one.
  int fd(const std::string& what, int fd) {
    // The number itself is left out because it differs: descriptors in memory start at kFirstFd.
    // It is returned so that an open can be wrapped in this call.
    text_ += what;
    if (fd < 0) {
      text_.append(" -1 ").append(strerrorname_np(errno));
    } else {
      text_.append(" fd");
    }
    text_ += '\n';
    return fd;
  }
  void note(const std::string& what) { text_ += what + '\n'; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Reads from the current position until a result of 0 or less, and traces that result, so that an
// error is not mistaken for the end of the file. From the start, "hello, file" comes as 7 bytes, 4
// bytes and 0.
std::string read_all(platform::Platform& p, int fd, Trace* t) {
  std::string out;
  char buffer[7];  // small, so that reads end inside the file
  for (;;) {
    ssize_t n = p.read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      t->add("read end", n);
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Unlike put_file(), this goes through open, write and close and traces each of them. It makes no
// directories, so the parent must exist.
void put(platform::Platform& p, const char* path, const std::string& data, Trace* t) {
  int fd = t->fd(std::string("create ") + path,
                 p.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd < 0) return;
  t->add("write", p.write(fd, data.data(), data.size()));
  t->add("close", p.close(fd));
}

// Returns an empty string for a file that cannot be opened; the trace then shows the error and has
// no "holds" line.
std::string contents(platform::Platform& p, const char* path, Trace* t) {
  int fd = t->fd(std::string("open ") + path, p.open(path, O_RDONLY, 0));
  if (fd < 0) return "";
  std::string data = read_all(p, fd, t);
  t->add("close", p.close(fd));
  t->note(std::string(path) + " holds '" + data + "'");
  return data;
}

// Keeps the newline, as fgets() does, and "(none)" marks the end of the stream. At most 63
// characters are returned.
std::string stream_line(FILE* file) {
  char line[64] = {};
  return fgets(line, sizeof line, file) == nullptr ? "(none)" : line;
}

// A case gets a new platform and a new trace for each run, so it must set up its own files and not
// count on another case.
struct FileCase {
  const char* name;
  std::function<void(HostRootPlatform&, Trace*)> run;
};

// The cases use /tmp without making it, so a new platform must already have that directory in both
// homes.
const FileCase kCases[] = {
    {"write then read back, and what stat says",
     [](HostRootPlatform& p, Trace* t) {
       put(p, "/tmp/a", "hello, file", t);
       int fd = t->fd("open", p.open("/tmp/a", O_RDONLY, 0));
       char three[3];
       // Leaves the position at 3, so read_all() below must continue with "lo, file".
       t->add("read 3", p.read(fd, three, 3));
       t->note(std::string(three, 3));
       t->note(read_all(p, fd, t));
       struct stat st;
       t->add("fstat", p.fstat(fd, &st));
       t->add("size", st.st_size);
       t->add("regular", S_ISREG(st.st_mode));
       t->add("mode", st.st_mode & 07777);
       t->add("close", p.close(fd));
       // Nothing is opened between the two closes, so the number cannot have been reused on the
       // host and the second close gives EBADF.
       t->add("close again", p.close(fd));
       t->add("stat", p.stat("/tmp/a", &st));
       t->add("size", st.st_size);
       t->add("stat dir", p.stat("/tmp", &st));
       t->add("dir", S_ISDIR(st.st_mode));
       t->add("stat missing", p.stat("/tmp/none", &st));
       // ENOTDIR is expected here, against ENOENT for the missing name above.
       t->add("stat below a file", p.stat("/tmp/a/b", &st));
       t->note(contents(p, "/tmp/../tmp/./a", t));
     }},
    {"refused opens",
     [](HostRootPlatform& p, Trace* t) {
       p.put_file("/tmp/a", "x");
       t->fd("missing", p.open("/tmp/none", O_RDONLY, 0));
       // Creating a file does not create its directory: ENOENT for the missing parent, and ENOTDIR
       // on the next line where the parent is a file.
       t->fd("no parent", p.open("/tmp/no/file", O_WRONLY | O_CREAT, 0644));
       t->fd("parent a file", p.open("/tmp/a/file", O_WRONLY | O_CREAT, 0644));
       t->fd("exclusive on a file", p.open("/tmp/a", O_WRONLY | O_CREAT | O_EXCL, 0644));
       t->fd("directory for writing", p.open("/tmp", O_WRONLY, 0));
       t->fd("file as a directory", p.open("/tmp/a", O_RDONLY | O_DIRECTORY, 0));
       int fd = t->fd("directory for reading", p.open("/tmp", O_RDONLY, 0));
       char c;
       // The open succeeds for a directory; it is the read that fails, with EISDIR.
       t->add("read a directory", p.read(fd, &c, 1));
       t->add("close", p.close(fd));
       fd = t->fd("exclusive new", p.open("/tmp/b", O_WRONLY | O_CREAT | O_EXCL, 0600));
       t->add("close", p.close(fd));
       t->add("open files", p.open_files());
     }},
    {"access modes of a descriptor",
     [](HostRootPlatform& p, Trace* t) {
       p.put_file("/tmp/a", "abc");
       int r = p.open("/tmp/a", O_RDONLY, 0);
       int w = p.open("/tmp/a", O_WRONLY, 0);
       char c = 'z';
       t->add("write read-only", p.write(r, &c, 1));
       t->add("pwrite read-only", p.pwrite(r, &c, 1, 0));
       t->add("read write-only", p.read(w, &c, 1));
       t->add("pread write-only", p.pread(w, &c, 1, 0));
       // The refused calls must not have moved either position: 'z' lands on the first byte and
       // the other descriptor, still at 0, reads "zbc".
       t->add("write", p.write(w, &c, 1));
       t->note(read_all(p, r, t));
       t->add("close", p.close(r));
       t->add("close", p.close(w));
     }},
    {"append, truncate, holes and seeks",
     [](HostRootPlatform& p, Trace* t) {
       put(p, "/tmp/a", "ab", t);
       int fd = p.open("/tmp/a", O_RDWR | O_APPEND, 0);
       t->add("seek start", p.lseek(fd, 0, SEEK_SET));
       // The file holds "ab" and the position is 0, yet "c" goes to the end and the position
       // becomes 3. Two back from the end is then 1, and the read gives "bc".
       t->add("append", p.write(fd, "c", 1));
       t->add("position", p.lseek(fd, 0, SEEK_CUR));
       t->add("seek end -2", p.lseek(fd, -2, SEEK_END));
       char two[2];
       t->add("read", p.read(fd, two, 2));
       t->note(std::string(two, 2));
       // From position 3 this would be -7, so it fails with EINVAL and the position stays.
       t->add("seek before start", p.lseek(fd, -10, SEEK_CUR));
       t->add("bad whence", p.lseek(fd, 0, 42));
       // Allowed, and the read after it returns 0; seeking alone does not lengthen the file.
       t->add("seek past end", p.lseek(fd, 100, SEEK_SET));
       t->add("read past end", p.read(fd, two, 2));
       t->add("close", p.close(fd));
       fd = p.open("/tmp/a", O_RDWR, 0);
       // The file is "abc", so a byte at offset 6 leaves zeros at 3, 4 and 5 and a length of 7,
       // which the "hole zero" line checks.
       t->add("pwrite past end", p.pwrite(fd, "z", 1, 6));
       t->add("pread past end", p.pread(fd, two, 2, 40));
       t->add("pread negative", p.pread(fd, two, 2, -1));
       t->add("pwrite negative", p.pwrite(fd, two, 2, -1));
       t->add("pread", p.pread(fd, two, 2, 1));
       t->note(std::string(two, 2));
       t->add("close", p.close(fd));
       std::string hole = contents(p, "/tmp/a", t);
       t->add("hole zero", hole.size() == 7 && hole[3] == '\0' && hole[5] == '\0');
       fd = p.open("/tmp/a", O_WRONLY | O_TRUNC, 0);
       t->add("close truncated", p.close(fd));
       contents(p, "/tmp/a", t);
       fd = p.open("/tmp/a", O_RDONLY | O_TRUNC, 0);
       t->add("close", p.close(fd));
     }},
    {"unlink and rename",
     [](HostRootPlatform& p, Trace* t) {
       p.put_file("/tmp/a", "old a");
       p.put_file("/tmp/b", "old b");
       // Opened before the rename replaces the file, so it must go on reading "old b" while the
       // path already gives "old a".
       int kept = p.open("/tmp/b", O_RDONLY, 0);
       t->add("rename over", p.rename("/tmp/a", "/tmp/b"));
       contents(p, "/tmp/b", t);
       t->note("the open one: " + read_all(p, kept, t));
       t->add("close", p.close(kept));
       t->add("rename missing", p.rename("/tmp/a", "/tmp/c"));
       t->add("rename into no directory", p.rename("/tmp/b", "/tmp/no/b"));
       p.make_dir("/tmp/empty");
       // The kinds must match: a file over a directory gives EISDIR, and a directory over a file,
       // below, ENOTDIR.
       t->add("rename file over directory", p.rename("/tmp/b", "/tmp/empty"));
       p.make_dir("/tmp/d/e");
       p.put_file("/tmp/d/e/f", "deep");
       t->add("rename directory over file", p.rename("/tmp/d", "/tmp/b"));
       // The target lies below the source, which gives EINVAL; the directory must still be whole
       // for the rename that follows.
       t->add("rename directory into itself", p.rename("/tmp/d", "/tmp/d/e/g"));
       t->add("rename directory", p.rename("/tmp/d", "/tmp/moved"));
       // Shows that what lies deeper moved along with the directory, not just its own name.
       contents(p, "/tmp/moved/e/f", t);
       t->add("old path gone", p.access("/tmp/d/e/f", F_OK));
       p.make_dir("/tmp/full");
       p.put_file("/tmp/full/x", "");
       t->add("rename over a full directory", p.rename("/tmp/moved", "/tmp/full"));
       // Succeeds and changes nothing; the open below needs the file to be there still.
       t->add("rename to itself", p.rename("/tmp/b", "/tmp/b"));
       int open = p.open("/tmp/b", O_RDONLY, 0);
       t->add("unlink", p.unlink("/tmp/b"));
       // The name is gone but the descriptor keeps the contents, "old a" since the first rename.
       t->note("unlinked, still open: " + read_all(p, open, t));
       t->add("close", p.close(open));
       t->add("unlink again", p.unlink("/tmp/b"));
       t->add("unlink a directory", p.unlink("/tmp/full"));
       // "/tmp/full/x" is a file, so the walk stops there with ENOTDIR.
       t->add("unlink below a file", p.unlink("/tmp/full/x/y"));
     }},
    {"streams",
     [](HostRootPlatform& p, Trace* t) {
       FILE* f = p.fopen("/tmp/s", "w");
       t->add("fopen w", f == nullptr ? -1 : 0);
       fprintf(f, "line %d\n", 1);
       t->add("fclose", fclose(f));
       // "a" must keep the first line and write behind it, so that the reads below give two lines
       // and then "(none)".
       f = p.fopen("/tmp/s", "ae");
       fputs("line 2\n", f);
       t->add("fclose", fclose(f));
       f = p.fopen("/tmp/s", "r");
       t->note(stream_line(f));
       t->note(stream_line(f));
       t->note(stream_line(f));
       t->add("fclose", fclose(f));
       f = p.fopen("/tmp/s", "r+");
       t->add("fseek", fseek(f, 5, SEEK_SET));
       fputc('X', f);
       // An update stream needs a seek between writing and reading; this one also hands the
       // buffered 'X' to the file before the line is read.
       t->add("rewind", fseek(f, 0, SEEK_SET));
       t->note(stream_line(f));
       t->add("fclose", fclose(f));
       f = p.fopen("/tmp/s", "w+");
       fputs("fresh\n", f);
       rewind(f);
       t->note(stream_line(f));
       // Gives 6, the length of "fresh" with its newline: the position as the program sees it, not
       // how far stdio has read ahead.
       t->add("ftell", ftell(f));
       t->add("fclose", fclose(f));
       t->add("missing", p.fopen("/tmp/none", "r") == nullptr ? -1 : 0);
       t->add("no directory", p.fopen("/tmp/no/s", "w") == nullptr ? -1 : 0);
       // "x" asks for a new file, so the same call must fail with EEXIST the second time.
       f = p.fopen("/tmp/x", "wx");
       t->add("exclusive new", f == nullptr ? -1 : fclose(f));
       t->add("exclusive again", p.fopen("/tmp/x", "wx") == nullptr ? -1 : 0);
       contents(p, "/tmp/s", t);
       t->add("open files", p.open_files());
     }},
    {"directory listing",
     [](HostRootPlatform& p, Trace* t) {
       p.put_file("/etc/keys/b.pub", "");
       p.put_file("/etc/keys/a.pub", "");
       p.make_dir("/etc/keys/sub/deeper");
       // Shares the beginning of the directory's path without being in it, so it must not be
       // listed.
       p.put_file("/etc/keysake", "");
       // Collects the names; ends the listing with 9 at the third name of /many.
       auto collect = [](const char* name, void* context) {
         auto* names = static_cast<std::vector<std::string>*>(context);
         names->push_back(name);
         return names->size() == 3 && names->front()[0] == 'f' ? 9 : 0;
       };
       std::vector<std::string> names;
       t->add("list", p.list_directory("/etc/keys", collect, &names));
       // The host lists in no fixed order, so the names are sorted before they are traced.
       std::sort(names.begin(), names.end());
       for (const std::string& n : names) t->note(n);
       names.clear();
       t->add("list missing", p.list_directory("/etc/none", collect, &names));
       t->add("list a file", p.list_directory("/etc/keys/a.pub", collect, &names));
       // Both failed listings must not have called the visitor, so this is 0.
       t->add("listed", static_cast<long long>(names.size()));
       for (int i = 0; i < 1100; ++i) p.put_file("/many/f" + std::to_string(i), "");
       t->add("list many, ended by the visitor", p.list_directory("/many", collect, &names));
       // Three names were collected before the visitor returned 9. Only their number is traced, as
       // the host may pick any three.
       t->add("listed", static_cast<long long>(names.size()));
       names.clear();
       p.put_file("/many/g", "");
       auto count = [](const char*, void* context) {
         ++*static_cast<long long*>(context);
         return 0;
       };
       long long counted = 0;
       // 1100 files and "g" make 1101. The files in memory have no "." or ".." entries, so the
       // host's listing must leave them out as well for the counts to agree.
       t->add("list many", p.list_directory("/many", count, &counted));
       t->add("counted", counted);
     }},
    {"modes and access",
     [](HostRootPlatform& p, Trace* t) {
       int fd = p.open("/tmp/m", O_WRONLY | O_CREAT, 0777);
       struct stat st;
       p.fstat(fd, &st);
       // Both homes apply the mask of this process, so the traces agree whatever it is; with 022
       // the mode is 0755.
       t->add("mode after the mask", st.st_mode & 07777);
       // The mask does not apply to fchmod(): the mode becomes exactly 0600, and with no execute
       // bit left the X_OK check below gives EACCES.
       t->add("fchmod", p.fchmod(fd, 0600));
       t->add("close", p.close(fd));
       t->add("exists", p.access("/tmp/m", F_OK));
       t->add("readable", p.access("/tmp/m", R_OK));
       t->add("executable", p.access("/tmp/m", X_OK));
       t->add("directory searchable", p.access("/tmp", X_OK));
       t->add("missing", p.access("/tmp/none", F_OK));
       fd = p.open("/tmp/m", O_RDONLY, 0);
       t->add("fchmod", p.fchmod(fd, 0755));
       t->add("close", p.close(fd));
       t->add("executable now", p.access("/tmp/m", X_OK));
       p.stat("/tmp/m", &st);
       t->add("mode", st.st_mode & 07777);
     }},
    {"lstat, ftruncate and a stream on an open descriptor",
     [](HostRootPlatform& p, Trace* t) {
       p.put_file("/tmp/a", "abcdef");
       struct stat st;
       t->add("lstat", p.lstat("/tmp/a", &st));
       t->add("regular", S_ISREG(st.st_mode));
       // Traced for the file only; in memory a directory reports a fixed count of 2, which need
       // not be the host's number.
       t->add("links", static_cast<long long>(st.st_nlink));
       t->add("size", st.st_size);
       t->add("lstat dir", p.lstat("/tmp", &st));
       t->add("dir", S_ISDIR(st.st_mode));
       t->add("lstat missing", p.lstat("/tmp/none", &st));
       t->add("lstat below a file", p.lstat("/tmp/a/b", &st));
       int fd = p.open("/tmp/a", O_RDWR, 0);
       // Cuts "abcdef" to "ab"; the next call extends it to 4 bytes with two zeros, and the
       // negative length fails and leaves the size at 4.
       t->add("ftruncate", p.ftruncate(fd, 2));
       t->add("ftruncate longer", p.ftruncate(fd, 4));
       t->add("ftruncate negative", p.ftruncate(fd, -1));
       t->add("fstat", p.fstat(fd, &st));
       t->add("size", st.st_size);
       // The stream takes the descriptor over, so fclose() below closes it and there is no
       // p.close(fd).
       FILE* f = p.fdopen(fd, "r+");
       t->add("fdopen", f == nullptr ? -1 : 0);
       t->add("open files", p.open_files());
       // Truncating did not move the position, so the stream starts at 0 and overwrites "ab"; the
       // two zeros behind it stay, as checked below.
       fputs("XY", f);
       rewind(f);
       t->note(stream_line(f));
       t->add("fclose", fclose(f));
       std::string back = contents(p, "/tmp/a", t);
       t->add("zero filled", back.size() == 4 && back[2] == '\0' && back[3] == '\0');
       int r = p.open("/tmp/a", O_RDONLY, 0);
       t->add("ftruncate read-only", p.ftruncate(r, 0));
       t->add("close", p.close(r));
       // The number was closed just above, so no stream can be made on it.
       t->add("fdopen closed", p.fdopen(r, "r") == nullptr ? -1 : 0);
       t->add("open files", p.open_files());
     }},
    {"locks of open file descriptions",
     [](HostRootPlatform& p, Trace* t) {
       p.put_file("/tmp/lock", "");
       // Two opens make two descriptions, which compete for the lock although one process holds
       // both.
       int a = p.open("/tmp/lock", O_RDONLY, 0);
       int b = p.open("/tmp/lock", O_RDONLY, 0);
       t->add("lock a", p.try_lock_exclusive(a));
       t->add("lock a again", p.try_lock_exclusive(a));
       // The waiting call is made only on the descriptor that already holds the lock. On b it
       // would block forever on the host, so that is tested in memory only, further down.
       t->add("lock a waiting", p.lock_exclusive(a));
       t->add("lock b", p.try_lock_exclusive(b));
       t->add("close a", p.close(a));
       // Closing a released the lock, so the attempt that failed two lines earlier now succeeds.
       t->add("lock b", p.try_lock_exclusive(b));
       t->add("close b", p.close(b));
     }},
};

TEST(MemoryFiles, EveryFileCaseGivesWhatTheHostGives) {
  for (const FileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRootPlatform host(FileHome::kHostDirectory);
    HostRootPlatform memory(FileHome::kMemory);
    Trace on_host;
    Trace in_memory;
    c.run(host, &on_host);
    c.run(memory, &in_memory);
    EXPECT_EQ(in_memory.text(), on_host.text());
    // Two empty traces would be equal too, so a case must have written at least one line.
    EXPECT_NE(on_host.text().find('\n'), std::string::npos);
    EXPECT_EQ(memory.open_files(), host.open_files());
  }
}

// Runs in memory only, where a wait that could never end is answered with EDEADLK. Once the holder
// is closed, the same call on b succeeds.
TEST(MemoryFiles, WaitingForALockAnotherDescriptionHoldsFailsAtOnce) {
  HostRootPlatform p(FileHome::kMemory);
  p.put_file("/tmp/lock", "");
  int a = p.open("/tmp/lock", O_RDONLY, 0);
  int b = p.open("/tmp/lock", O_RDONLY, 0);
  ASSERT_EQ(p.lock_exclusive(a), 0);
  EXPECT_EQ(p.lock_exclusive(b), -1);
  EXPECT_EQ(errno, EDEADLK);
  EXPECT_EQ(p.close(a), 0);
  EXPECT_EQ(p.lock_exclusive(b), 0);
  EXPECT_EQ(p.close(b), 0);
}

// Covers put_file(), get_file() and make_dir(), which make missing parents themselves; get_file()
// answers false for a directory just as for a missing path.
TEST(MemoryFiles, TheFilesOfTheTestKitAreReadAndMadeInBothHomes) {
  for (FileHome home : {FileHome::kHostDirectory, FileHome::kMemory}) {
    HostRootPlatform p(home);
    p.put_file("/mnt/nand/deep/log", "0\n");
    std::string data;
    ASSERT_TRUE(p.get_file("/mnt/nand/deep/log", &data));
    EXPECT_EQ(data, "0\n");
    EXPECT_FALSE(p.get_file("/mnt/nand/deep", &data));
    EXPECT_FALSE(p.get_file("/mnt/none", &data));
    p.make_dir("/mnt/nand4/a");
    struct stat st;
    ASSERT_EQ(p.stat("/mnt/nand4/a", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // "/mnt/nand" was made by put_file() above; "/dev/shm" and "/tmp" must be there from the
    // start.
    for (const char* dir : {"/dev/shm", "/mnt/nand", "/tmp"}) EXPECT_EQ(p.access(dir, F_OK), 0);
  }
}

TEST(MemoryFiles, AMemoryBoardMakesNothingOnTheHost) {
  // Its descriptors are past every host descriptor.
  HostRootPlatform p(FileHome::kMemory);
  p.put_file("/tmp/a", "x");
  int fd = p.open("/tmp/a", O_RDONLY, 0);
  EXPECT_GE(fd, MemoryFiles::kFirstFd);
  // The host knows no such descriptor, so a number from memory that reaches a host call fails
  // instead of touching some other open file.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(p.close(fd), 0);
}

}  // namespace
}  // namespace testsupport
