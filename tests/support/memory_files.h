// Regular files and directories kept in memory, served with the calls and
// results of a local file system seen by one process that may do anything
// (no permission is checked but the execute bit for access(X_OK)). The file
// server of HostRootPlatform in its memory mode: a board that lives for one
// input of a fuzz target costs no directory on the host. The shared file
// cases (memory_files_test.cpp) hold it to what the host's own file system
// does with the same calls.
//
// Descriptors are numbers from kFirstFd on, above every host descriptor
// and every device descriptor of the in-memory platform; streams are
// stdio streams over such a descriptor (fileno() of them is -1).
#ifndef TESTS_SUPPORT_MEMORY_FILES_H_
#define TESTS_SUPPORT_MEMORY_FILES_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace testsupport {

class MemoryFiles {
 public:
  static constexpr int kFirstFd = 1 << 24;

  MemoryFiles();
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;

  // Writes a whole file (mode 0644 when it is new), creating its
  // directories.
  void put(const std::string& path, const std::string& data);
  // The contents of a file; false when there is no file at `path`.
  bool get(const std::string& path, std::string* data) const;
  // Creates a directory and its parents.
  void make_dirs(const std::string& path);

  // Whether `fd` is a descriptor of this server.
  bool owns(int fd) const { return open_.count(fd) != 0; }
  // Descriptors open, streams' own included.
  int open_count() const { return static_cast<int>(open_.size()); }

  int open(const char* path, int flags, mode_t mode);
  int close(int fd);
  ssize_t read(int fd, void* buffer, size_t count);
  ssize_t write(int fd, const void* buffer, size_t count);
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset);
  off_t lseek(int fd, off_t offset, int whence);
  int fstat(int fd, struct stat* st);
  int fchmod(int fd, mode_t mode);
  int ftruncate(int fd, off_t length);
  int stat(const char* path, struct stat* st);
  // There are no links here: the same as stat().
  int lstat(const char* path, struct stat* st);
  int access(const char* path, int mode);
  int unlink(const char* path);
  int rename(const char* from, const char* to);
  FILE* fopen(const char* path, const char* mode);
  // A stream over a descriptor of this server; it takes the descriptor over.
  FILE* fdopen(int fd, const char* mode);
  int list_directory(const char* path, platform::DirectoryVisitor visit, void* context);
  // As Platform::set_blocking (the files here never block).
  int set_blocking(int fd);
  // flock()'s exclusive lock, held by an open file description. Nothing
  // else in the process can let go of a lock while a caller waits, so a
  // wait for a lock another description holds fails with EDEADLK.
  int lock_exclusive(int fd);
  int try_lock_exclusive(int fd);

 private:
  struct Inode {
    bool directory = false;
    mode_t mode = 0;
    ino_t number = 0;
    std::string data;
    int lock_holder = -1;  // the descriptor holding the lock, or -1
  };
  struct Open {
    std::shared_ptr<Inode> inode;
    int access;  // O_RDONLY, O_WRONLY or O_RDWR
    bool append;
    uint64_t position;
  };

  // The clean absolute form of `path` ("/a/b"; "/" for the root), or false
  // with errno set (ENOENT for an empty or relative path).
  static bool normal(const char* path, std::string* out);
  static std::string parent_of(const std::string& clean);
  // The node at a clean path, or nullptr.
  Inode* node(const std::string& clean) const;
  // Checks the parent of a clean path: 0, or -1 with ENOENT or ENOTDIR.
  int parent_ok(const std::string& clean) const;
  std::shared_ptr<Inode> new_inode(bool directory, mode_t mode);
  int add_open(std::shared_ptr<Inode> inode, int flags);
  Open* find(int fd);
  Open* find_file(int fd);
  static void fill_stat(const Inode& inode, struct stat* st);

  std::map<std::string, std::shared_ptr<Inode>> nodes_;  // by clean path
  std::map<int, Open> open_;
  int next_fd_ = kFirstFd;
  ino_t next_inode_ = 2;
  mode_t umask_ = 022;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_MEMORY_FILES_H_
