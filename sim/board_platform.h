// The board platform's class (internal to sim/): the seam served from a
// board directory. See sim/sim_platform.h for what it offers.
#ifndef SIM_BOARD_PLATFORM_H_
#define SIM_BOARD_PLATFORM_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/config.h"
#include "sim/flash.h"

namespace sim {

class BoardPlatform : public platform::Platform {
 public:
  BoardPlatform() = default;
  ~BoardPlatform() override;
  BoardPlatform(const BoardPlatform&) = delete;
  BoardPlatform& operator=(const BoardPlatform&) = delete;

  int open_board(const std::string& dir, std::string* error);
  // Writes the figures of the run to DIR/last-run (once).
  void finish();
  const Figures& figures() { return flash_.figures(); }

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t count) override;
  ssize_t write(int fd, const void* buffer, size_t count) override;
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fstat(int fd, struct stat* st) override;
  int fchmod(int fd, mode_t mode) override;
  int ftruncate(int fd, off_t length) override;
  int stat(const char* path, struct stat* st) override;
  int lstat(const char* path, struct stat* st) override;
  int access(const char* path, int mode) override;
  int unlink(const char* path) override;
  int rename(const char* from, const char* to) override;
  FILE* fopen(const char* path, const char* mode) override;
  FILE* fdopen(int fd, const char* mode) override;
  int list_directory(const char* path, platform::DirectoryVisitor visit, void* context) override;
  int set_blocking(int fd) override;
  int lock_exclusive(int fd) override;
  int try_lock_exclusive(int fd) override;
  int mtd_get_info(int fd, platform::MtdInfo* info) override;
  int mtd_get_bad_block(int fd, int64_t offset) override;
  int mtd_erase(int fd, uint32_t start, uint32_t length) override;
  int mtd_lock(int fd, uint32_t start, uint32_t length) override;
  int mtd_unlock(int fd, uint32_t start, uint32_t length) override;
  int i2c_request(int fd, unsigned long request, unsigned long argument) override;
  int map_registers(int fd, uint64_t physical, size_t length,
                    platform::RegisterWindow* window) override;
  void unmap_registers(platform::RegisterWindow* window) override;
  uint32_t read_register(const platform::RegisterWindow& window, size_t offset) override;
  void write_register(const platform::RegisterWindow& window, size_t offset,
                      uint32_t value) override;
  int run_command(const char* command) override;
  void sync() override;
  int drop_caches() override;
  void sleep_us(uint64_t microseconds) override;
  int64_t wall_clock_seconds() override;
  int random_bytes(void* out, size_t length) override;
  ssize_t read_input(void* buffer, size_t count, uint64_t wait_us) override;
  int read_mounts(const char* table, platform::MountList* list) override;
  int umount(const char* dir) override;

 private:
  enum class Kind { kMtd, kI2c, kMem };
  struct Device {
    Kind kind = Kind::kMtd;
    int mtd = -1;
    uint64_t position = 0;
    int access = 0;  // O_RDONLY, O_WRONLY or O_RDWR
    unsigned long i2c_address = 0;
  };
  struct Mdio {
    uint32_t control = 0;  // last value written
    int busy = 0;          // polls until the running read finishes (-1: never)
    uint32_t data = 0;     // the read-data register
    uint32_t pending = 0;  // value the running read will deliver
  };

  // `path` as an absolute system path of the board (relative paths start
  // at the board's working directory).
  std::string system_path(const char* path) const;
  Device* device(int fd);
  // The MTD device open on `fd` for an MTD request, or nullptr with errno
  // set (ENOTTY: not an MTD device; EPERM: a request that changes the flash
  // on a read-only descriptor).
  Device* mtd_device(int fd, bool changes_flash);
  bool command_fails(const std::string& command) const;
  // Whether the stuck-mount fault holds the mount on `dir`.
  bool mount_is_stuck(const char* dir) const;
  ssize_t mtd_read(Device& d, void* buffer, size_t count, uint64_t offset);
  ssize_t mtd_write(Device& d, const void* buffer, size_t count, uint64_t offset);
  // Counts the pages a sequential write at `offset` passed over since the
  // last write into a partition that flash_erase erased (see Figures).
  void count_pages_left_erased(int mtd, uint64_t offset, size_t count);
  // Erases blocks [first, first + count) of partition `mtd`; 0, or -1 (errno).
  int erase_blocks(int mtd, uint64_t first, uint64_t count);
  int open_parent(const char* path, std::string* base);
  // A file of the board's owner is root's (see owner_).
  void as_board_owner(struct stat* st) const;
  void log_command(const std::string& command);
  // Runs one emulated command; its standard output goes to `out`.
  int execute(const std::string& command, std::string* out);
  int flash_erase(const std::vector<std::string>& args, std::string* out);
  void reboot();
  void on_power_cut();
  uint32_t mdio_read_control();

  std::string dir_;
  std::string root_;
  std::string cwd_ = "/";  // the board's working directory
  int root_fd_ = -1;
  BoardConfig config_;
  Flash flash_;
  std::map<int, Device> devices_;
  // NAND partitions wholly erased by flash_erase in this run: the device
  // offset after the last page written there (sequential writes only).
  std::map<int, uint64_t> write_cursor_;
  std::set<Mdio*> windows_;
  bool finished_ = false;
  // Regular files opened read-only without blocking (as the tool opens its
  // image), by descriptor, in the order opened: the first still open is the
  // image a rewrite-image fault changes.
  std::map<int, uint64_t> read_only_files_;
  uint64_t opened_count_ = 0;
  bool rewritten_ = false;
  // Applies an armed rewrite-image fault when `done` mutations are done.
  void rewrite_image(uint64_t done);
  // The host user that owns the board directory: the board's root.
  uid_t owner_ = 0;
  gid_t owner_group_ = 0;
};

}  // namespace sim

#endif  // SIM_BOARD_PLATFORM_H_
