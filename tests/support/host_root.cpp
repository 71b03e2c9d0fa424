#include "tests/support/host_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_descriptors.h"
#include "platform/host_directory.h"

namespace testsupport {

// The directories come last because make_dir() picks its branch by files_ and, in host mode, needs
// root_ to build the path.
HostRootPlatform::HostRootPlatform(FileHome home) {
  if (home == FileHome::kMemory) {
    files_ = std::make_unique<MemoryFiles>();
  } else {
    root_ = std::make_unique<TempDir>();
  }
  make_dir("/dev/shm");
  make_dir("/mnt/nand");
  make_dir("/tmp");
}

// Stops the process in memory mode rather than return a substitute, because host() builds on it: a
// made-up root would let a file call reach a real path of the host.
const std::string& HostRootPlatform::root() const {
  if (root_ == nullptr) {
    fprintf(stderr, "HostRootPlatform: the files live in memory and have no host path\n");
    abort();
  }
  return root_->path();
}

void HostRootPlatform::put_file(const std::string& path, const std::string& data) {
  if (files_ != nullptr) {
    files_->put(path, data);
    return;
  }
  std::string h = host(path);
  // The text before the last slash is the directory to create: "/mnt/nand/a" below a root R gives
  // "R/mnt/nand".
  make_dirs(h.substr(0, h.rfind('/')));
  write_file(h, data);
}

bool HostRootPlatform::get_file(const std::string& path, std::string* data) const {
  if (files_ != nullptr) return files_->get(path, data);
  // Checked first, so that a missing file or a directory returns false with *data unchanged.
  struct stat st;
  if (::stat(host(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *data = read_file(host(path));
  return true;
}

void HostRootPlatform::make_dir(const std::string& path) {
  if (files_ != nullptr) {
    files_->make_dirs(path);
  } else {
    make_dirs(host(path));
  }
}

int HostRootPlatform::unsupported() {
  errno = ENOSYS;
  return -1;
}

int HostRootPlatform::open(const char* path, int flags, mode_t mode) {
  if (files_ != nullptr) {
    int fd = files_->open(path, flags, mode);
    if (fd >= 0) ++open_files_;
    return fd;
  }
  int fd = ::open(host(path).c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0) ++open_files_;
  return fd;
}

int HostRootPlatform::close(int fd) {
  int result = files_ != nullptr ? files_->close(fd) : ::close(fd);
  // A failed close leaves the count alone, so closing a bad descriptor cannot hide one that is
  // still open.
  if (result == 0) --open_files_;
  return result;
}

ssize_t HostRootPlatform::read(int fd, void* buffer, size_t count) {
  if (files_ != nullptr) return files_->read(fd, buffer, count);
  return ::read(fd, buffer, count);
}
ssize_t HostRootPlatform::write(int fd, const void* buffer, size_t count) {
  if (files_ != nullptr) return files_->write(fd, buffer, count);
  return ::write(fd, buffer, count);
}
ssize_t HostRootPlatform::pread(int fd, void* buffer, size_t count, off_t offset) {
  if (files_ != nullptr) return files_->pread(fd, buffer, count, offset);
  return ::pread(fd, buffer, count, offset);
}
ssize_t HostRootPlatform::pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (files_ != nullptr) return files_->pwrite(fd, buffer, count, offset);
  return ::pwrite(fd, buffer, count, offset);
}
off_t HostRootPlatform::lseek(int fd, off_t offset, int whence) {
  if (files_ != nullptr) return files_->lseek(fd, offset, whence);
  return ::lseek(fd, offset, whence);
}
int HostRootPlatform::fstat(int fd, struct stat* st) {
  if (files_ != nullptr) return files_->fstat(fd, st);
  return ::fstat(fd, st);
}
int HostRootPlatform::fchmod(int fd, mode_t mode) {
  if (files_ != nullptr) return files_->fchmod(fd, mode);
  return ::fchmod(fd, mode);
}
int HostRootPlatform::ftruncate(int fd, off_t length) {
  if (files_ != nullptr) return files_->ftruncate(fd, length);
  return ::ftruncate(fd, length);
}
int HostRootPlatform::stat(const char* path, struct stat* st) {
  if (files_ != nullptr) return files_->stat(path, st);
  return ::stat(host(path).c_str(), st);
}
int HostRootPlatform::lstat(const char* path, struct stat* st) {
  if (files_ != nullptr) return files_->lstat(path, st);
  return ::lstat(host(path).c_str(), st);
}
int HostRootPlatform::access(const char* path, int mode) {
  if (files_ != nullptr) return files_->access(path, mode);
  return ::access(host(path).c_str(), mode);
}
int HostRootPlatform::unlink(const char* path) {
  if (files_ != nullptr) return files_->unlink(path);
  return ::unlink(host(path).c_str());
}
int HostRootPlatform::rename(const char* from, const char* to) {
  if (files_ != nullptr) return files_->rename(from, to);
  return ::rename(host(from).c_str(), host(to).c_str());
}
FILE* HostRootPlatform::fopen(const char* path, const char* mode) {
  if (files_ != nullptr) return files_->fopen(path, mode);
  std::string m = mode;
  if (m.find('e') == std::string::npos) m += 'e';
  return ::fopen(host(path).c_str(), m.c_str());
}
FILE* HostRootPlatform::fdopen(int fd, const char* mode) {
  FILE* file = files_ != nullptr ? files_->fdopen(fd, mode) : ::fdopen(fd, mode);
  // The descriptor is the stream's from now on (fclose closes it).
  if (file != nullptr) --open_files_;
  return file;
}
int HostRootPlatform::list_directory(const char* path, platform::DirectoryVisitor visit,
                                     void* context) {
  if (files_ != nullptr) return files_->list_directory(path, visit, context);
  int fd = ::open(host(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return platform::list_host_directory(fd, visit, context);
}
int HostRootPlatform::set_blocking(int fd) {
  if (files_ != nullptr) return files_->set_blocking(fd);
  return platform::host_set_blocking(fd);
}

int HostRootPlatform::lock_exclusive(int fd) {
  if (files_ != nullptr) return files_->lock_exclusive(fd);
  return ::flock(fd, LOCK_EX);
}
int HostRootPlatform::try_lock_exclusive(int fd) {
  if (files_ != nullptr) return files_->try_lock_exclusive(fd);
  return ::flock(fd, LOCK_EX | LOCK_NB);
}

int HostRootPlatform::mtd_get_info(int, platform::MtdInfo*) { return unsupported(); }
int HostRootPlatform::mtd_get_bad_block(int, int64_t) { return unsupported(); }
int HostRootPlatform::mtd_erase(int, uint32_t, uint32_t) { return unsupported(); }
int HostRootPlatform::mtd_lock(int, uint32_t, uint32_t) { return unsupported(); }
int HostRootPlatform::mtd_unlock(int, uint32_t, uint32_t) { return unsupported(); }
int HostRootPlatform::i2c_request(int, unsigned long, unsigned long) { return unsupported(); }
int HostRootPlatform::map_registers(int, uint64_t, size_t, platform::RegisterWindow*) {
  return unsupported();
}
void HostRootPlatform::unmap_registers(platform::RegisterWindow* window) {
  window->base = nullptr;
  window->length = 0;
}
// The result has no room for an error, so reads give 0 and writes are dropped.
uint32_t HostRootPlatform::read_register(const platform::RegisterWindow&, size_t) { return 0; }
void HostRootPlatform::write_register(const platform::RegisterWindow&, size_t, uint32_t) {}

int HostRootPlatform::run_command(const char* command) {
  commands.emplace_back(command);
  return 0;
}
void HostRootPlatform::sleep_us(uint64_t microseconds) {
  clock_us += microseconds;
  ++sleeps;
}
int64_t HostRootPlatform::wall_clock_seconds() {
  return wall_clock_start + static_cast<int64_t>(clock_us / 1000000u);
}
ssize_t HostRootPlatform::read_input(void* buffer, size_t count, uint64_t wait_us) {
  const ssize_t n = platform::host_read_input(buffer, count, wait_us);
  if (n < 0 && errno == EAGAIN) clock_us += wait_us;
  return n;
}
int HostRootPlatform::random_bytes(void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < length; ++i) {
    // splitmix64, one byte of each step.
    uint64_t z = (random_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    bytes[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 0;
}
int HostRootPlatform::read_mounts(const char*, platform::MountList* list) {
  list->count = 0;
  return 0;
}
int HostRootPlatform::umount(const char*) { return unsupported(); }

}  // namespace testsupport
