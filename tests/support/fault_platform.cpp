#include "tests/support/fault_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>

namespace testsupport {

namespace {

bool is_i2c_bus(const std::string& path) { return path.rfind("/dev/i2c-", 0) == 0; }

}  // namespace

// Also true for an fopen() and for an open that was refused, since both are recorded before the
// outcome is known.
bool FaultPlatform::was_opened(const std::string& path) const {
  for (const auto& [opened, flags] : opens)
    if (opened == path) return true;
  return false;
}

const std::string& FaultPlatform::path_of(int fd) const {
  // Static, because the function returns a reference: an unknown descriptor needs an empty name
  // that outlives the call.
  static const std::string kNone;
  auto it = paths_.find(fd);
  return it == paths_.end() ? kNone : it->second;
}

bool FaultPlatform::fails(const std::set<std::string>& faulty, int fd) const {
  if (faulty.count(path_of(fd)) == 0) return false;
  errno = EIO;
  return true;
}

// Counts the attempt first, so writes_to includes failed ones. Erases pass through here as well
// and count as writes to their path.
bool FaultPlatform::write_fails(int fd) {
  ++writes_to[path_of(fd)];
  return fails(fail_write, fd);
}

// Fails one chosen page or block, counted from 0 over all calls on a path while its fault is
// armed. Example with 2048-byte pages: armed at 5 with 4 pages done, a write of 8192 bytes covers
// pages 4 to 7, so *allowed becomes 2048, the count becomes 6 and the fault fires. The caller must
// carry out the allowed part itself.
bool FaultPlatform::counted_fault_fires(std::map<std::string, int>& armed,
                                        std::map<std::string, int>& done, int fd, uint64_t bytes,
                                        bool erase, uint64_t* allowed) {
  auto it = armed.find(path_of(fd));
  if (it == armed.end()) return false;
  platform::MtdInfo info{};
  // A file that is no MTD device, or reports a size of 0, is counted in single bytes.
  uint64_t unit = 1;
  if (PlatformWrapper::mtd_get_info(fd, &info) == 0) {
    const uint32_t size = erase ? info.erasesize : info.writesize;
    if (size != 0) unit = size;
  }
  // Rounds up, so a partly filled page counts as a whole one.
  const uint64_t units = (bytes + unit - 1) / unit;
  int& counted = done[it->first];
  const uint64_t first = static_cast<uint64_t>(counted);
  // A negative index never fires but keeps the path armed, so a test can use it just to count
  // pages or blocks.
  const uint64_t failing = it->second < 0 ? UINT64_MAX : static_cast<uint64_t>(it->second);
  // The call covers first up to, but not including, first + units. An index already passed never
  // fires, and a call of zero bytes covers nothing.
  if (failing < first || failing >= first + units) {
    counted += static_cast<int>(units);
    return false;
  }
  // The failing unit counts as attempted; the units after it do not.
  counted += static_cast<int>(failing - first) + 1;
  *allowed = (failing - first) * unit;
  // The fault fires once: a retry goes through, and counting for this path stops too.
  armed.erase(it);
  return true;
}

int FaultPlatform::open(const char* path, int flags, mode_t mode) {
  std::string name = path;
  opens.emplace_back(name, flags);
  if (absent.count(name) != 0) {
    errno = ENOENT;
    return -1;
  }
  // Only read-write opens are refused, so a caller can still fall back to a read-only open of the
  // same path.
  if ((flags & O_ACCMODE) == O_RDWR && refuse_read_write.count(name) != 0) {
    errno = EACCES;
    return -1;
  }
  int fd = PlatformWrapper::open(path, flags, mode);
  if (fd < 0) return fd;
  // The system reuses descriptor numbers, so this replaces any path left under the same number.
  paths_[fd] = name;
  if (name == "/dev/mem") ++open_mem;
  if (is_i2c_bus(name)) ++i2c_opens;
  return fd;
}

FILE* FaultPlatform::fopen(const char* path, const char* mode) {
  // A stream has no open flags, so -1 marks the entry. Its descriptor is not noted, so the read
  // and write faults do not reach it.
  opens.emplace_back(path, -1);
  if (absent.count(path) != 0) {
    errno = ENOENT;
    return nullptr;
  }
  return PlatformWrapper::fopen(path, mode);
}

int FaultPlatform::list_directory(const char* path, platform::DirectoryVisitor visit,
                                  void* context) {
  if (fail_list.count(path) != 0) {
    errno = EACCES;
    return -1;
  }
  return PlatformWrapper::list_directory(path, visit, context);
}

int FaultPlatform::close(int fd) {
  // The entry goes before the real close, after which the number may be given out again. open_mem
  // drops here, so a test can see whether /dev/mem was left open.
  auto it = paths_.find(fd);
  if (it != paths_.end()) {
    if (it->second == "/dev/mem") --open_mem;
    paths_.erase(it);
  }
  return PlatformWrapper::close(fd);
}

ssize_t FaultPlatform::read(int fd, void* buffer, size_t count) {
  if (fails(fail_read, fd)) return -1;
  return PlatformWrapper::read(fd, buffer, count);
}

ssize_t FaultPlatform::pread(int fd, void* buffer, size_t count, off_t offset) {
  if (fails(fail_read, fd)) return -1;
  return PlatformWrapper::pread(fd, buffer, count, offset);
}

ssize_t FaultPlatform::write(int fd, const void* buffer, size_t count) {
  if (write_fails(fd)) return -1;
  uint64_t allowed = 0;
  if (counted_fault_fires(fail_program_at, pages_programmed, fd, count, false, &allowed)) {
    // The pages before the failing one really are written, yet the caller gets -1 and no short
    // count: the flash has changed although the call failed.
    if (allowed > 0) PlatformWrapper::write(fd, buffer, static_cast<size_t>(allowed));
    errno = EIO;
    return -1;
  }
  return PlatformWrapper::write(fd, buffer, count);
}

ssize_t FaultPlatform::pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (write_fails(fd)) return -1;
  uint64_t allowed = 0;
  // Shares its count with write(), so the chosen page is found whichever of the two calls reaches
  // it.
  if (counted_fault_fires(fail_program_at, pages_programmed, fd, count, false, &allowed)) {
    if (allowed > 0) PlatformWrapper::pwrite(fd, buffer, static_cast<size_t>(allowed), offset);
    errno = EIO;
    return -1;
  }
  return PlatformWrapper::pwrite(fd, buffer, count, offset);
}

off_t FaultPlatform::lseek(int fd, off_t offset, int whence) {
  if (fails(fail_lseek, fd)) return -1;
  return PlatformWrapper::lseek(fd, offset, whence);
}

int FaultPlatform::mtd_get_info(int fd, platform::MtdInfo* info) {
  int result = PlatformWrapper::mtd_get_info(fd, info);
  auto it = report_type.find(path_of(fd));
  // Changes only the type, and only of a successful answer, so sizes stay real and errors stay
  // errors.
  if (result == 0 && it != report_type.end()) info->type = it->second;
  return result;
}

int FaultPlatform::mtd_get_bad_block(int fd, int64_t offset) {
  bad_block_requests.push_back(path_of(fd));
  // Like the kernel, the device itself refuses a query at or past its end.
  platform::MtdInfo info{};
  // Every offset inside the device is reported bad; a negative one, or one at or past the end,
  // goes on to the wrapped platform.
  if (report_bad.count(path_of(fd)) != 0 && PlatformWrapper::mtd_get_info(fd, &info) == 0 &&
      offset >= 0 && offset < static_cast<int64_t>(info.size))
    return 1;
  return PlatformWrapper::mtd_get_bad_block(fd, offset);
}

int FaultPlatform::mtd_erase(int fd, uint32_t start, uint32_t length) {
  ++erases;
  // fail_write stops erases too, while fail_erase leaves writes alone. erases counts calls, not
  // blocks.
  if (write_fails(fd) || fails(fail_erase, fd)) return -1;
  uint64_t allowed = 0;
  // With the third block armed (index 2) and nothing erased yet, a four-block erase clears two
  // blocks and then fails.
  if (counted_fault_fires(fail_erase_at, blocks_erased, fd, length, true, &allowed)) {
    if (allowed > 0) PlatformWrapper::mtd_erase(fd, start, static_cast<uint32_t>(allowed));
    errno = EIO;
    return -1;
  }
  return PlatformWrapper::mtd_erase(fd, start, length);
}

int FaultPlatform::map_registers(int fd, uint64_t physical, size_t length,
                                 platform::RegisterWindow* window) {
  if (map_fails) {
    errno = EINVAL;
    return -1;
  }
  int result = PlatformWrapper::map_registers(fd, physical, length, window);
  // Counts live mappings; unmap_registers() takes them off again, so a test can check that it
  // returns to 0.
  if (result == 0) ++mapped;
  return result;
}

void FaultPlatform::unmap_registers(platform::RegisterWindow* window) {
  // A window that was never mapped has no base and must not lower the count. The base is read
  // before the call below, which receives the window and could change it.
  if (window->base != nullptr) --mapped;
  PlatformWrapper::unmap_registers(window);
}

uint32_t FaultPlatform::read_register(const platform::RegisterWindow& window, size_t offset) {
  uint32_t value = PlatformWrapper::read_register(window, offset);
  // The real register is read even with a filter set; the filter only replaces the value the
  // caller sees.
  return register_filter ? register_filter(offset, value) : value;
}

void FaultPlatform::write_register(const platform::RegisterWindow& window, size_t offset,
                                   uint32_t value) {
  register_writes.emplace_back(offset, value);
  PlatformWrapper::write_register(window, offset, value);
}

int FaultPlatform::run_command(const char* command) {
  commands.emplace_back(command);
  auto it = intercept.find(command);
  // An intercepted command is recorded and answered with the preset result but not run.
  // read_command() has no such table and passes every command on.
  if (it != intercept.end()) return it->second;
  return PlatformWrapper::run_command(command);
}

void FaultPlatform::sleep_us(uint64_t microseconds) {
  slept_us += microseconds;
  PlatformWrapper::sleep_us(microseconds);
}

}  // namespace testsupport
