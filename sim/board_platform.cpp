// The seam served from a board directory: files, MTD, I2C, MDIO, mounts,
// sleeps. Commands are in board_commands.cpp.
#include "sim/board_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/host_descriptors.h"
#include "platform/host_directory.h"
#include "platform/stream_mode.h"
#include "sim/root_files.h"
#include "sim/sim_platform.h"
#include "sim/text.h"

namespace sim {

namespace {

// The errno a kernel with a NAND chip answers to MEMLOCK and MEMUNLOCK
// (its internal ENOTSUPP, which leaks to user space as 524).
constexpr int kEnotsupp = 524;

// The control and data values are byte offsets from this base, and map_registers accepts exactly
// this physical address.
constexpr uint64_t kMdioBase = 0x10011000;
constexpr size_t kMdioPage = 0x1000;
constexpr size_t kMdioControl = 0x100;
constexpr size_t kMdioReadData = 0x104;
constexpr uint32_t kMdioReady = 1u << 15;
constexpr int kMdioPolls = 3;  // polls of the control register a read takes
constexpr unsigned long kEepromAddress = 0xA0;
constexpr size_t kEepromSize = 256;

}  // namespace

// finish comes first because it still needs the open flash. The descriptors are closed with the
// host's close and not with the class's own, which would erase entries from devices_ during the
// loop over it. Plain files are not held in devices_, so they stay the caller's to close.
BoardPlatform::~BoardPlatform() {
  finish();
  for (auto& d : devices_) ::close(d.first);
  for (Mdio* w : windows_) delete w;
  if (root_fd_ >= 0) ::close(root_fd_);
}

int BoardPlatform::open_board(const std::string& dir, std::string* error) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) {
    *error = "cannot open board " + dir + ": " + strerror(errno);
    return -1;
  }
  // The resolved absolute path is kept, so a later change of the process's working directory does
  // not move the board.
  dir_ = real;
  root_ = dir_ + "/root";
  cwd_ = board_working_directory(root_);
  struct stat st;
  if (::stat(real, &st) == 0) {
    // The owner of the board directory is remembered so that as_board_owner can show that user's
    // files as root's.
    owner_ = st.st_uid;
    owner_group_ = st.st_gid;
  }
  // The configuration must be loaded before the flash is opened, since it is passed on to it. A
  // failure from here on leaves the cleanup of root_fd_ to the destructor, so the callers drop the
  // object when this returns -1.
  if (load_config(dir_, &config_, error) != 0) return -1;
  root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    *error = "cannot open " + root_ + ": " + strerror(errno);
    return -1;
  }
  if (flash_.open(dir_, config_, true, error) != 0) return -1;
  // Both hooks capture this, so the object has to stay at its address for as long as the flash may
  // call them.
  flash_.set_power_cut_hook([this] { on_power_cut(); });
  flash_.set_mutation_hook([this](uint64_t done) { rewrite_image(done); });
  return 0;
}

void BoardPlatform::finish() {
  // A run can end through the destructor, the exit handler or a power cut, and more than one of
  // them may happen. The first one stores the flash and the figures; the flag is set before the
  // work, so a call made during it returns at once. An empty dir_ means that no board was opened.
  if (finished_ || dir_.empty()) return;
  finished_ = true;
  flash_.flush();
  flash_.punch_erased();
  write_figures(dir_, flash_.figures());
}

void BoardPlatform::on_power_cut() {
  // The board lost power once: the cut is not armed for the next run.
  BoardConfig config;
  std::string error;
  // The stored configuration is loaded afresh and only the first power-cut entry is removed, so
  // the other faults stay armed for the next run. config_, which this run uses, is left as it is.
  if (load_config(dir_, &config, &error) == 0) {
    for (size_t i = 0; i < config.faults.size(); i++) {
      if (config.faults[i].kind == "power-cut-after") {
        config.faults.erase(config.faults.begin() + static_cast<long>(i));
        break;
      }
    }
    save_config(dir_, config);
  }
  // The figures are written at the moment of the cut, and the finished_ flag keeps a later call
  // from writing them again.
  finish();
}

std::string BoardPlatform::system_path(const char* path) const {
  return absolute_board_path(cwd_, path);
}

// This lookup decides how most descriptor calls are served: a null result means a plain host file,
// which goes to the system call of the same name, and anything else is emulated by kind. The
// pointer stays valid until close erases the entry.
BoardPlatform::Device* BoardPlatform::device(int fd) {
  auto it = devices_.find(fd);
  return it == devices_.end() ? nullptr : &it->second;
}

int BoardPlatform::open(const char* path, int flags, mode_t mode) {
  // This string must live until the end of the function, because path is pointed into it.
  const std::string absolute = system_path(path);
  path = absolute.c_str();
  std::string host;
  if (resolve_root_path(root_, path, &host) != 0) return -1;
  // With the root's prefix cut off, the device names are compared in their resolved form, so a
  // different spelling of the same path is recognised as well.
  std::string normalized = host.substr(root_.size());
  Device d;
  d.access = flags & O_ACCMODE;
  int number = mtd_device_number(normalized);
  if (number >= 0) {
    d.kind = Kind::kMtd;
    d.mtd = number;
  } else if (normalized == "/dev/i2c-2") {
    const std::string* fault = config_.fault("eeprom");
    if (!config_.eeprom_present || (fault != nullptr && *fault == "absent")) {
      errno = ENOENT;
      return -1;
    }
    d.kind = Kind::kI2c;
  } else if (normalized == "/dev/mem") {
    d.kind = Kind::kMem;
  } else {
    int fd = open_in_root(root_fd_, root_, path, flags, mode);
    struct stat st;
    // Only a regular file opened read-only with O_NONBLOCK is remembered as a possible image for
    // rewrite_image. The counter records the order of opening, which the descriptor numbers cannot
    // give because they are reused.
    if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && (flags & O_NONBLOCK) != 0 &&
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      read_only_files_[fd] = opened_count_++;
    }
    return fd;
  }
  // The node in root/dev must exist (tests remove it to take a device away);
  // the descriptor is a real one on it, so that flock works across processes.
  int fd = open_in_root(root_fd_, root_, path, O_RDONLY, 0);
  if (fd < 0) return -1;
  // A node can exist for a partition that the configuration lacks. With 11 partitions the valid
  // numbers are 0 to 10, and mtd11 gives ENXIO.
  if (d.kind == Kind::kMtd && static_cast<size_t>(d.mtd) >= config_.partitions.size()) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  devices_[fd] = d;
  return fd;
}

int BoardPlatform::close(int fd) {
  // What was written through the device is stored before another process
  // can take its lock or open the board.
  int stored = 0;
  // The host may give the same number to the next open, so both tables must forget the descriptor
  // before it is closed.
  read_only_files_.erase(fd);
  auto it = devices_.find(fd);
  if (it != devices_.end()) {
    if (it->second.kind == Kind::kMtd) stored = flash_.flush();
    devices_.erase(it);
  }
  // The errno of a failed flush is saved because closing may overwrite it. The descriptor is
  // closed even then, and the caller gets -1 with the flush's error.
  int saved = errno;
  int result = ::close(fd);
  if (stored != 0) {
    errno = saved;
    return -1;
  }
  return result;
}

ssize_t BoardPlatform::mtd_read(Device& d, void* buffer, size_t count, uint64_t offset) {
  if (d.access == O_WRONLY) {
    errno = EBADF;
    return -1;
  }
  const Partition& part = config_.partitions[d.mtd];
  // At or past the end a read returns 0, as at the end of a file. The limit below is written as a
  // subtraction, so a huge count cannot overflow: 4096 bytes asked at 0xFF800 of a partition of
  // 0x100000 become 2048.
  if (offset >= part.size) return 0;
  if (count > part.size - offset) count = static_cast<size_t>(part.size - offset);
  if (count == 0) return 0;
  if (flash_.read(part.offset + offset, buffer, count) != 0) return -1;
  return static_cast<ssize_t>(count);
}

void BoardPlatform::count_pages_left_erased(int mtd, uint64_t offset, size_t count) {
  auto cursor = write_cursor_.find(mtd);
  // Counting applies only to a partition that has a cursor, which is the offset just after its
  // last sequential write.
  if (cursor == write_cursor_.end()) return;
  if (offset < cursor->second) {
    // Not a sequential write: nothing more is counted on this partition.
    write_cursor_.erase(cursor);
    return;
  }
  const Partition& part = config_.partitions[mtd];
  const uint32_t ps = flash_.page_size(), bs = flash_.block_size();
  // Each page skipped between the cursor and this write counts as left erased, except in bad
  // blocks, which a writer has to step over. With 2048-byte pages, a cursor at 0x1000 and a write
  // at 0x2000, the pages at 0x1000 and 0x1800 are counted.
  for (uint64_t at = cursor->second; at < offset; at += ps) {
    if (!flash_.block_is_bad((part.offset + at) / bs)) flash_.figures().pages_left_erased++;
  }
  cursor->second = offset + count;
}

ssize_t BoardPlatform::mtd_write(Device& d, const void* buffer, size_t count, uint64_t offset) {
  if (d.access == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  const Partition& part = config_.partitions[d.mtd];
  // Unlike a read, a write that starts at the end is an error. One that starts inside and runs
  // past the end is shortened, and the page check below sees the shortened count.
  if (offset >= part.size) {
    errno = ENOSPC;
    return -1;
  }
  if (count > part.size - offset) count = static_cast<size_t>(part.size - offset);
  if (count == 0) return 0;
  uint32_t ps = flash_.page_size();
  // NAND is programmed in whole pages, so both the offset and the length must be multiples of the
  // page size. A NOR partition takes any byte range.
  if (!part.nor && (offset % ps != 0 || count % ps != 0)) {
    errno = EINVAL;
    return -1;
  }
  count_pages_left_erased(d.mtd, offset, count);
  // One page program for each page, in order; as the kernel's MTD character
  // device, a failed program fails the whole call, even when pages before it
  // were programmed.
  if (flash_.program_pages(part.offset + offset, buffer, count, !part.nor) != 0) return -1;
  return static_cast<ssize_t>(count);
}

ssize_t BoardPlatform::read(int fd, void* buffer, size_t count) {
  Device* d = device(fd);
  if (d == nullptr) return ::read(fd, buffer, count);
  if (d->kind == Kind::kMtd) {
    ssize_t n = mtd_read(*d, buffer, count, d->position);
    // The position moves only by what was really read, so a failed read can be repeated at the
    // same place.
    if (n > 0) d->position += static_cast<uint64_t>(n);
    return n;
  }
  if (d->kind == Kind::kI2c) {
    // The platform's I2C driver: the byte in the buffer is the register
    // address; the register's data byte comes back in its place.
    const std::string* fault = config_.fault("eeprom");
    if (d->i2c_address != kEepromAddress || (fault != nullptr && *fault == "read-error")) {
      errno = EIO;
      return -1;
    }
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    // An empty buffer holds no address, so register 0 is assumed and nothing is read from the
    // buffer.
    unsigned reg = count > 0 ? bytes[0] : 0;
    for (size_t i = 0; i < count; i++, reg++) {
      // The address wraps after 256 registers: three bytes from register 255 come from 255, 0 and
      // 1. Registers past the configured contents read as 0xFF, so with 32 bytes of contents
      // register 40 gives 0xFF.
      size_t at = reg % kEepromSize;
      bytes[i] = at < config_.eeprom.size() ? static_cast<unsigned char>(config_.eeprom[at]) : 0xFF;
    }
    return static_cast<ssize_t>(count);
  }
  errno = EINVAL;
  return -1;
}

ssize_t BoardPlatform::write(int fd, const void* buffer, size_t count) {
  Device* d = device(fd);
  if (d == nullptr) return ::write(fd, buffer, count);
  if (d->kind == Kind::kMtd) {
    ssize_t n = mtd_write(*d, buffer, count, d->position);
    if (n > 0) d->position += static_cast<uint64_t>(n);
    return n;
  }
  errno = d->kind == Kind::kI2c ? EIO : EINVAL;
  return -1;
}

ssize_t BoardPlatform::pread(int fd, void* buffer, size_t count, off_t offset) {
  Device* d = device(fd);
  if (d == nullptr) return ::pread(fd, buffer, count, offset);
  // A positioned transfer makes sense only on flash, so the other devices answer ESPIPE, as
  // something that cannot seek. The stored position is neither used nor moved here.
  if (d->kind != Kind::kMtd) {
    errno = ESPIPE;
    return -1;
  }
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return mtd_read(*d, buffer, count, static_cast<uint64_t>(offset));
}

ssize_t BoardPlatform::pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  Device* d = device(fd);
  if (d == nullptr) return ::pwrite(fd, buffer, count, offset);
  if (d->kind != Kind::kMtd) {
    errno = ESPIPE;
    return -1;
  }
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return mtd_write(*d, buffer, count, static_cast<uint64_t>(offset));
}

off_t BoardPlatform::lseek(int fd, off_t offset, int whence) {
  Device* d = device(fd);
  if (d == nullptr) return ::lseek(fd, offset, whence);
  if (d->kind != Kind::kMtd) {
    errno = ESPIPE;
    return -1;
  }
  int64_t size = config_.partitions[d->mtd].size;
  // An unknown whence becomes -1, which the range check below turns into EINVAL. The end itself is
  // a valid position: a read there returns 0 and a write fails with ENOSPC.
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(d->position)
                 : whence == SEEK_END ? size
                                      : -1;
  if (base < 0 || base + offset < 0 || base + offset > size) {
    errno = EINVAL;
    return -1;
  }
  d->position = static_cast<uint64_t>(base + offset);
  return static_cast<off_t>(d->position);
}

int BoardPlatform::fstat(int fd, struct stat* st) {
  if (::fstat(fd, st) != 0) return -1;
  as_board_owner(st);
  Device* d = device(fd);
  if (d != nullptr) {
    // The node under root stands in for a device, so its type and size are replaced by those of a
    // character device. An MTD node gets major 90 and twice its number as minor, as on Linux, so
    // mtd7 becomes 90:14.
    st->st_mode = S_IFCHR | 0600;
    st->st_size = 0;
    st->st_rdev = d->kind == Kind::kMtd ? makedev(90, 2 * d->mtd) : makedev(89, 2);
  }
  return 0;
}

int BoardPlatform::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int BoardPlatform::ftruncate(int fd, off_t length) {
  // A device has no length to change, and passing the call on would alter the node file under
  // root.
  if (device(fd) != nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::ftruncate(fd, length);
}

int BoardPlatform::stat(const char* path, struct stat* st) {
  // O_PATH only locates the file, so stat needs no read permission on it and opens no FIFO or
  // device behind the path. Links are followed inside the root.
  int fd = open_in_root(root_fd_, root_, system_path(path).c_str(), O_PATH, 0);
  if (fd < 0) return -1;
  int result = ::fstat(fd, st);
  int saved = errno;
  ::close(fd);
  if (result == 0) as_board_owner(st);
  errno = saved;
  return result;
}

int BoardPlatform::lstat(const char* path, struct stat* st) {
  // Only the parent directory is opened and the last name is looked up in it without following, so
  // a link at the end of the path is described itself.
  std::string base;
  int dir = open_parent(path, &base);
  if (dir < 0) return -1;
  int result = ::fstatat(dir, base.c_str(), st, AT_SYMLINK_NOFOLLOW);
  int saved = errno;
  ::close(dir);
  if (result == 0) as_board_owner(st);
  errno = saved;
  return result;
}

void BoardPlatform::as_board_owner(struct stat* st) const {
  // Whoever made the board is its root: the files they made there are
  // root's on the board, whichever host user runs the tests.
  if (st->st_uid == owner_) st->st_uid = 0;
  if (st->st_gid == owner_group_) st->st_gid = 0;
}

int BoardPlatform::access(const char* path, int mode) {
  int fd = open_in_root(root_fd_, root_, system_path(path).c_str(), O_PATH, 0);
  if (fd < 0) return -1;
  int result = 0;
  // Having located the file answers F_OK. The other modes are checked through the descriptor's
  // entry in /proc/self/fd, so the check applies to the very file that was found and the path is
  // not walked again.
  if (mode != F_OK) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    result = ::access(self.c_str(), mode);
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// Splits a path into an open parent directory, which the caller must close, and the last name.
// Working from the directory keeps lstat, unlink and rename inside the root and lets them act on a
// link instead of its target. For "/mnt/nand/upfw.log" it opens "/mnt/nand" and sets base to
// "upfw.log".
int BoardPlatform::open_parent(const char* path, std::string* base) {
  std::string host;
  if (resolve_root_path(root_, system_path(path).c_str(), &host) != 0) return -1;
  std::string normalized = host.substr(root_.size());
  size_t slash = normalized.find_last_of('/');
  *base = normalized.substr(slash + 1);
  // The root itself has no last name and is refused with EBUSY. This also covers an empty
  // normalized path, where slash is npos and slash + 1 wraps to 0.
  if (base->empty()) {
    errno = EBUSY;
    return -1;
  }
  // A file directly below the root has its slash at position 0, where the plain substr would give
  // an empty parent.
  std::string parent = slash == 0 ? "/" : normalized.substr(0, slash);
  return open_in_root(root_fd_, root_, parent.c_str(), O_PATH | O_DIRECTORY, 0);
}

int BoardPlatform::unlink(const char* path) {
  std::string base;
  int dir = open_parent(path, &base);
  if (dir < 0) return -1;
  int result = ::unlinkat(dir, base.c_str(), 0);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return result;
}

int BoardPlatform::rename(const char* from, const char* to) {
  std::string from_base, to_base;
  int from_dir = open_parent(from, &from_base);
  if (from_dir < 0) return -1;
  int to_dir = open_parent(to, &to_base);
  if (to_dir < 0) {
    // Closing the first directory may change errno, and the caller needs the reason why the second
    // one could not be opened.
    int saved = errno;
    ::close(from_dir);
    errno = saved;
    return -1;
  }
  int result = ::renameat(from_dir, from_base.c_str(), to_dir, to_base.c_str());
  int saved = errno;
  ::close(from_dir);
  ::close(to_dir);
  errno = saved;
  return result;
}

FILE* BoardPlatform::fdopen(int fd, const char* mode) {
  if (device(fd) != nullptr) {
    errno = EINVAL;  // a device of the board is served by the calls, not a stream
    return nullptr;
  }
  return ::fdopen(fd, mode);
}

FILE* BoardPlatform::fopen(const char* path, const char* mode) {
  const int flags = platform::open_flags_of_mode(mode);
  if (flags < 0) return nullptr;
  // The flags derived from the mode open the file inside the root first, and the stream is then
  // put on that descriptor; the C library's own fopen would walk the host's path. On success
  // fclose closes both.
  int fd = open_in_root(root_fd_, root_, system_path(path).c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

int BoardPlatform::list_directory(const char* path, platform::DirectoryVisitor visit,
                                  void* context) {
  int fd = open_in_root(root_fd_, root_, path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return -1;
  return platform::list_host_directory(fd, visit, context);
}

int BoardPlatform::set_blocking(int fd) { return platform::host_set_blocking(fd); }

void BoardPlatform::rewrite_image(uint64_t done) {
  // The rewrite happens once in a run. The flag is set before an image is looked for, so an
  // attempt that finds none is not repeated either.
  if (rewritten_) return;
  for (const Fault& fault : config_.faults) {
    ImageRewrite rewrite;
    // Faults of other kinds are skipped, and so is a rewrite meant for a different number of
    // completed flash changes than done.
    if (!image_rewrite(fault, &rewrite) || rewrite.after != done) continue;
    rewritten_ = true;
    int image = -1;
    uint64_t first = 0;
    for (const auto& [fd, order] : read_only_files_) {
      // Of the files held open the one opened first is taken as the image, even if a later one has
      // a smaller descriptor number.
      if (image < 0 || order < first) {
        image = fd;
        first = order;
      }
    }
    if (image < 0) {
      fputs("boardsim: rewrite-image: the run holds no image open\n", stderr);
      return;
    }
    // Another writer of the same file, as a second upload is: the bytes go
    // into the file the run holds open, not into a new file at its path.
    const std::string self = "/proc/self/fd/" + std::to_string(image);
    // Opening the /proc/self/fd entry gives a second, writable descriptor on the same file,
    // although the run holds it read-only. Without truncate the old tail stays: 10 new bytes over
    // an image of 100 leave bytes 10 to 99 unchanged.
    int out = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | (rewrite.truncate ? O_TRUNC : 0));
    int in = open_in_root(root_fd_, root_, rewrite.file.c_str(), O_RDONLY, 0);
    bool ok = out >= 0 && in >= 0;
    char buffer[65536];
    while (ok) {
      ssize_t n = ::read(in, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      // A short write counts as a failure, so the loop ends and the message below is printed.
      ok = ::write(out, buffer, static_cast<size_t>(n)) == n;
    }
    if (!ok) {
      fprintf(stderr, "boardsim: rewrite-image: cannot write %s into the image: %s\n",
              rewrite.file.c_str(), strerror(errno));
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return;
  }
}

int BoardPlatform::lock_exclusive(int fd) {
  // What this process has changed is stored before it waits, since the lock's holder may be
  // another process on the same board. The lock is not tried if that fails.
  if (flash_.flush() != 0) return -1;
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result;
}

int BoardPlatform::try_lock_exclusive(int fd) {
  if (flash_.flush() != 0) return -1;
  int result;
  do {
    // With LOCK_NB a lock held elsewhere gives -1 with EWOULDBLOCK at once; only an interrupted
    // call is repeated.
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

BoardPlatform::Device* BoardPlatform::mtd_device(int fd, bool changes_flash) {
  Device* d = device(fd);
  if (d == nullptr || d->kind != Kind::kMtd) {
    // ENOTTY is what the kernel answers to a request that the descriptor's device does not know,
    // so a plain file and another device look alike to the caller.
    errno = ENOTTY;
    return nullptr;
  }
  // The character device refuses requests that change the flash on a
  // descriptor opened without write access.
  if (changes_flash && d->access == O_RDONLY) {
    errno = EPERM;
    return nullptr;
  }
  return d;
}

int BoardPlatform::mtd_get_info(int fd, platform::MtdInfo* info) {
  Device* d = mtd_device(fd, false);
  if (d == nullptr) return -1;
  const Partition& part = config_.partitions[d->mtd];
  // Fields that are not set below are zero for both kinds of flash.
  memset(info, 0, sizeof(*info));
  if (part.nor) {
    info->type = platform::kMtdNorFlash;
    info->flags = 0x400 | 0x800;  // writeable, bit-writeable
    // A write size of 1 tells the caller that NOR can be written byte by byte, which matches the
    // page check that mtd_write leaves out for it.
    info->writesize = 1;
    info->oobsize = 0;
  } else {
    info->type = platform::kMtdNandFlash;
    info->flags = 0x400;  // writeable
    info->writesize = config_.page_size;
    info->oobsize = config_.oob_size;
  }
  info->size = part.size;
  info->erasesize = config_.block_size;
  return 0;
}

int BoardPlatform::mtd_get_bad_block(int fd, int64_t offset) {
  Device* d = mtd_device(fd, false);
  if (d == nullptr) return -1;
  const Partition& part = config_.partitions[d->mtd];
  if (offset < 0 || static_cast<uint64_t>(offset) >= part.size) {
    errno = EINVAL;
    return -1;
  }
  if (part.nor) return 0;
  // Bad blocks are kept by their number on the whole chip, so the partition's start is added
  // before dividing. The offset may lie anywhere in the block. The result is 1 for bad, 0 for good
  // and -1 for an error.
  return flash_.block_is_bad((part.offset + static_cast<uint64_t>(offset)) / config_.block_size)
             ? 1
             : 0;
}

int BoardPlatform::erase_blocks(int mtd, uint64_t first, uint64_t count) {
  const Partition& part = config_.partitions[mtd];
  // first counts blocks inside the partition, while the flash counts them on the chip. For a
  // partition at 0x100000 with blocks of 0x20000 the base is 8, so its block 2 is chip block 10.
  uint64_t base = part.offset / config_.block_size;
  for (uint64_t b = first; b < first + count; b++)
    if (flash_.erase_block(base + b) != 0) return -1;
  return 0;
}

int BoardPlatform::mtd_erase(int fd, uint32_t start, uint32_t length) {
  Device* d = mtd_device(fd, true);
  if (d == nullptr) return -1;
  const Partition& part = config_.partitions[d->mtd];
  uint32_t bs = config_.block_size;
  // The sum is made in 64 bits because it can wrap in 32: 0xFFFE0000 plus 0x20000 would give 0 and
  // pass the check. A length of 0 is accepted and erases nothing.
  if (static_cast<uint64_t>(start) + length > part.size || start % bs != 0 || length % bs != 0) {
    errno = EINVAL;
    return -1;
  }
  // Block by block, as the NAND layer does: a bad block (or a failing
  // erase) stops the request with EIO, the blocks before it erased.
  return erase_blocks(d->mtd, start / bs, length / bs);
}

int BoardPlatform::mtd_lock(int fd, uint32_t start, uint32_t length) {
  Device* d = mtd_device(fd, true);
  if (d == nullptr) return -1;
  const Partition& part = config_.partitions[d->mtd];
  // The locking requests fail on NAND with the kernel's own number, which callers have to tell
  // apart from a real failure.
  if (!part.nor) {
    errno = kEnotsupp;
    return -1;
  }
  if (static_cast<uint64_t>(start) + length > part.size) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int BoardPlatform::mtd_unlock(int fd, uint32_t start, uint32_t length) {
  return mtd_lock(fd, start, length);
}

int BoardPlatform::i2c_request(int fd, unsigned long request, unsigned long argument) {
  Device* d = device(fd);
  if (d == nullptr || d->kind != Kind::kI2c) {
    errno = ENOTTY;
    return -1;
  }
  if (request == platform::kI2cSlave) {
    // The address is stored for this descriptor only and is not checked here; a wrong one shows at
    // the next read, as EIO.
    d->i2c_address = argument;
    return 0;
  }
  if (request == platform::kI2cRegWidth || request == platform::kI2cDataWidth) return 0;
  errno = EINVAL;
  return -1;
}

int BoardPlatform::map_registers(int fd, uint64_t physical, size_t length,
                                 platform::RegisterWindow* window) {
  Device* d = device(fd);
  if (d == nullptr || d->kind != Kind::kMem) {
    errno = ENODEV;
    return -1;
  }
  // Only the MDIO register page exists on the simulated SoC.
  if (physical != kMdioBase || length == 0 || length > kMdioPage) {
    errno = EINVAL;
    return -1;
  }
  // Each mapping gets its own register state, so a transfer started in one window does not show in
  // another. windows_ owns the object until it is unmapped or the platform is destroyed.
  Mdio* mdio = new Mdio();
  windows_.insert(mdio);
  window->base = mdio;
  window->length = length;
  return 0;
}

void BoardPlatform::unmap_registers(platform::RegisterWindow* window) {
  Mdio* mdio = static_cast<Mdio*>(window->base);
  // Only a window still in the set is deleted. The base is then cleared, so unmapping twice finds
  // nothing to free, and a later register read through the same window gives 0.
  if (windows_.erase(mdio) > 0) delete mdio;
  window->base = nullptr;
  window->length = 0;
}

uint32_t BoardPlatform::read_register(const platform::RegisterWindow& window, size_t offset) {
  Mdio* mdio = static_cast<Mdio*>(window.base);
  if (windows_.count(mdio) == 0) return 0;
  if (offset == kMdioReadData) return mdio->data;
  if (offset != kMdioControl) return 0;
  const std::string* fault = config_.fault("mdio");
  // This returns before the poll count is touched, so a transfer never moves forward under the
  // fault and its data never arrives.
  if (fault != nullptr && *fault == "not-ready") return mdio->control & ~kMdioReady;
  if (mdio->busy != 0) {
    // A normal write sets busy to 3: the first two reads lower it to 2 and 1 and report not ready,
    // and the third reaches 0, publishes the data and reports ready. Under no-finish busy is -1,
    // which is neither zero nor counted down, so the ready bit never comes.
    if (mdio->busy > 0 && --mdio->busy == 0) {
      mdio->data = mdio->pending;
      return mdio->control | kMdioReady;
    }
    return mdio->control & ~kMdioReady;
  }
  return mdio->control | kMdioReady;
}

void BoardPlatform::write_register(const platform::RegisterWindow& window, size_t offset,
                                   uint32_t value) {
  Mdio* mdio = static_cast<Mdio*>(window.base);
  if (windows_.count(mdio) == 0 || offset != kMdioControl) return;
  // A write starts a read of PHY (value >> 8) & 0x1f, register value & 0x1f.
  mdio->control = value & ~kMdioReady;
  unsigned phy = (value >> 8) & 0x1F, reg = value & 0x1F;
  // The result is decided now but becomes visible only when the polls run out. Only PHY 3,
  // register 2 gives the configured id; any other pair reads as 0xFFFF. A write during a transfer
  // replaces it and starts the poll count again.
  mdio->pending = (phy == 3 && reg == 2) ? config_.phy_id : 0xFFFF;
  const std::string* fault = config_.fault("mdio");
  mdio->busy = (fault != nullptr && *fault == "no-finish") ? -1 : kMdioPolls;
}

void BoardPlatform::sync() {
  flash_.flush();
  flash_.figures().syncs++;
}

int BoardPlatform::drop_caches() {
  // Counted before the check, so a drop that is made to fail is in the figures too.
  flash_.figures().cache_drops++;
  return command_fails("echo 3 > /proc/sys/vm/drop_caches") ? -1 : 0;
}

// No real time passes; the sleep is only added to the figures, which also drive the wall clock.
void BoardPlatform::sleep_us(uint64_t microseconds) { flash_.figures().slept_us += microseconds; }

int64_t BoardPlatform::wall_clock_seconds() {
  // Whole seconds only: after sleeps of 2500000 microseconds in total the clock stands 2 seconds
  // past its start. Time spent on flash operations does not move it.
  return kBoardClockStart + static_cast<int64_t>(flash_.figures().slept_us / 1000000u);
}

int BoardPlatform::random_bytes(void* out, size_t length) {
  // The host's own: runs on a board are told apart as on a camera.
  return platform::host_random_bytes(out, length);
}

ssize_t BoardPlatform::read_input(void* buffer, size_t count, uint64_t wait_us) {
  // The process's own standard input; a wait that saw nothing passes on the
  // board's clock too.
  const ssize_t n = platform::host_read_input(buffer, count, wait_us);
  if (n < 0 && errno == EAGAIN) flash_.figures().slept_us += wait_us;
  return n;
}

int BoardPlatform::read_mounts(const char* table, platform::MountList* list) {
  list->count = 0;
  // This is the class's own fopen, so the table is read from the board's root and not from the
  // host.
  FILE* file = fopen(table, "r");
  if (file == nullptr) return -1;
  struct mntent entry;
  char buffer[4096];
  // Entries past kMaxMounts are left out without an error, and snprintf cuts a directory name that
  // does not fit its slot.
  while (list->count < platform::kMaxMounts &&
         ::getmntent_r(file, &entry, buffer, sizeof(buffer)) != nullptr) {
    snprintf(list->dir[list->count], platform::kMountDirLength, "%s", entry.mnt_dir);
    list->count++;
  }
  fclose(file);
  return 0;
}

bool BoardPlatform::mount_is_stuck(const char* dir) const {
  // stuck-mount=DIR[,DIR...]
  const std::string* stuck = config_.fault("stuck-mount");
  if (stuck == nullptr) return false;
  // Whole items are compared, so a prefix does not match. In "/mnt/nand4,/mnt/nand5" the first
  // item spans 0 to 10; start then becomes 11, the end of the text at 21 closes the second item,
  // and start becomes 22, which ends the loop.
  for (size_t start = 0; start <= stuck->size();) {
    size_t comma = stuck->find(',', start);
    if (comma == std::string::npos) comma = stuck->size();
    if (stuck->compare(start, comma - start, dir) == 0) return true;
    start = comma + 1;
  }
  return false;
}

int BoardPlatform::umount(const char* dir) {
  const std::string absolute = system_path(dir);
  dir = absolute.c_str();
  // Checked before the table is read, so a stuck directory gives EBUSY whether or not it is
  // mounted.
  if (mount_is_stuck(dir)) {
    errno = EBUSY;
    return -1;
  }
  FILE* file = fopen("/proc/mounts", "r");
  if (file == nullptr) return -1;
  std::vector<std::string> lines;
  int match = -1;
  struct mntent entry;
  char buffer[4096];
  // Keep the raw lines; find the last entry on `dir` (the one on top).
  char line[4096];
  while (fgets(line, sizeof(line), file) != nullptr) {
    lines.emplace_back(line);
    // Each line is parsed through a stream of its own, so the index of a match is also the index
    // of its raw text. getmntent_r decodes escapes such as \040 for a space, so the comparison
    // uses the real name while the other lines are written back unchanged.
    FILE* one = fmemopen(line, strlen(line), "r");
    if (one == nullptr) continue;
    if (::getmntent_r(one, &entry, buffer, sizeof(buffer)) != nullptr &&
        strcmp(entry.mnt_dir, dir) == 0)
      match = static_cast<int>(lines.size()) - 1;
    fclose(one);
  }
  fclose(file);
  if (match < 0) {
    errno = EINVAL;
    return -1;
  }
  // Only the topmost entry goes; an earlier mount on the same directory stays in the table and
  // takes another call.
  lines.erase(lines.begin() + match);
  std::string text;
  for (const auto& l : lines) text += l;
  return write_root_file(dir_, "/proc/mounts", text);
}

// The process-wide board platform writes its figures at exit.
namespace {
BoardPlatform* g_process_board = nullptr;
void finish_process_board() {
  if (g_process_board != nullptr) g_process_board->finish();
}
}  // namespace

platform::Platform* open_board_platform(const char* dir) {
  auto* board = new BoardPlatform();
  std::string error;
  if (board->open_board(dir, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    delete board;
    return nullptr;
  }
  // The handler is registered only for the first board and reads the pointer when the process
  // ends, so it finishes the board opened last. That board must therefore stay alive until exit.
  if (g_process_board == nullptr) atexit(finish_process_board);
  g_process_board = board;
  return board;
}

std::unique_ptr<platform::Platform> make_board_platform(const std::string& dir) {
  // No exit handler is set here: the caller owns the board, and its destructor stores the flash
  // and the figures.
  auto board = std::make_unique<BoardPlatform>();
  std::string error;
  if (board->open_board(dir, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  return board;
}

const Figures* board_figures(platform::Platform& platform) {
  // Another kind of platform gives a null result. The figures belong to the board, so the pointer
  // is valid only while the board lives and shows its counts as they change.
  auto* board = dynamic_cast<BoardPlatform*>(&platform);
  return board == nullptr ? nullptr : &board->figures();
}

}  // namespace sim
