// The NAND chip of a simulated board: DIR/nand.bin holds the data area, and
// DIR/nand.map one byte per page (0 erased, 1 programmed). A page whose map
// byte is 0 reads as all 0xFF whatever nand.bin holds there, so a new board is
// two sparse files (fast to create and to copy, also without keeping holes),
// and nand.bin holds the exact bytes of every programmed page.
//
// Flash also counts what a run does (the figures), applies the armed flash
// faults and estimates the device time with a timing model.
#ifndef SIM_FLASH_H_
#define SIM_FLASH_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/nand_timing.h"
#include "sim/config.h"

namespace sim {

// The timing model (common/nand_timing.h).
constexpr uint64_t kPageReadNs = nand_timing::kPageReadNs;
constexpr uint64_t kPageProgramNs = nand_timing::kPageProgramNs;
constexpr uint64_t kBlockEraseNs = nand_timing::kBlockEraseNs;
constexpr uint64_t kBusNsPerByte = nand_timing::kBusNsPerByte;

// What a bad block returns on every read: a fixed pattern (0x00 bytes) that
// is neither erased nor what was written.
constexpr unsigned char kBadBlockPattern = 0x00;

// The figures of one run on a board (written to DIR/last-run).
struct Figures {
  uint64_t page_reads = 0;
  uint64_t page_programs = 0;
  uint64_t block_erases = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_programmed = 0;
  uint64_t mutations = 0;         // page programs and block erases applied
  uint64_t reprograms = 0;        // NAND pages programmed again without an erase
  uint64_t bad_block_writes = 0;  // page writes into bad blocks (stored nothing)
  // Pages of good blocks that a sequential write into a device erased by
  // flash_erase passed over, left erased (all-0xFF pages the writer skips;
  // such pages at the very end of a payload cannot be told from the unused
  // rest of the partition and are not counted).
  uint64_t pages_left_erased = 0;
  uint64_t failed_operations = 0;  // operations failed by an armed fault
  uint64_t commands = 0;           // shell commands run
  uint64_t syncs = 0;              // sync() calls (the "sync" command counts as a command)
  uint64_t cache_drops = 0;        // drop_caches() calls
  uint64_t slept_us = 0;           // virtual time slept
  uint64_t flash_ns = 0;           // estimated flash-device time
  // Of the operations above, those within the environment partitions (env1
  // and env2), and the stores among them: a store is counted at the first
  // page programmed into a partition after an erase there.
  uint64_t env_page_reads = 0;
  uint64_t env_page_programs = 0;
  uint64_t env_block_erases = 0;
  uint64_t env_stores = 0;
  bool power_cut = false;        // the run ended by a power cut
  bool power_cut_armed = false;  // a power cut was armed for this run
  uint64_t power_cut_at = 0;     // at this mutation
};

// Writes the figures as "key = value" lines / reads them back.
std::string format_figures(const Figures& figures);
int read_figures(const std::string& dir, Figures* figures);
int write_figures(const std::string& dir, const Figures& figures);

class Flash {
 public:
  Flash() = default;
  ~Flash();
  Flash(const Flash&) = delete;
  Flash& operator=(const Flash&) = delete;

  // Opens the chip of the board in `dir`. With `faults` false the flash
  // faults of the configuration are ignored (the boot loader's view).
  int open(const std::string& dir, const BoardConfig& config, bool faults, std::string* error);
  // Creates a fresh, fully erased chip.
  static int create(const std::string& dir, const BoardConfig& config, std::string* error);

  uint32_t page_size() const { return page_size_; }
  uint32_t block_size() const { return block_size_; }
  uint64_t size() const { return size_; }
  bool block_is_bad(uint64_t block) const;

  // Reads chip bytes. Every page touched counts as one page read; fail-read
  // and flip-read act on the Nth page read of the run. 0, or -1 with errno.
  int read(uint64_t offset, void* buffer, size_t length);
  // Programs `length` bytes into one page at `offset` (inside the page): the
  // data are ANDed into what the page holds. NAND programs count programs of
  // pages that were not erased. A page of a bad block takes the write and
  // stores nothing. 0, or -1 with errno (EIO for fail-program).
  int program(uint64_t offset, const void* data, size_t length, bool nand);
  // Programs `length` bytes from `offset` on, one page program for each page
  // touched, in order, exactly as that many calls of program() would (the
  // counts, faults and power cut act page by page). When a program fails,
  // the pages before it stay programmed.
  int program_pages(uint64_t offset, const void* data, size_t length, bool nand);
  // Programmed pages are staged while they follow each other (also across
  // calls) and go to nand.bin and nand.map in one write per run of up to
  // 64 KiB. The run is stored before anything can see it: before a
  // read or an erase of this chip, at a power cut (before the process dies),
  // by flush(), and when the chip is closed. The board platform flushes when
  // a device is closed or locked, at sync() and at the end of the run, so
  // other processes see the flash as the kernel would show it to them.
  // 0, or -1 with errno when the host write fails.
  int flush();
  // Erases one erase block (all 0xFF). EIO for a bad block or fail-erase.
  int erase_block(uint64_t block);

  Figures& figures() { return figures_; }
  // Gives the host disk space of the blocks erased by this run that are
  // still erased back (consecutive blocks in one request). Done when the
  // chip is closed and at the end of the run: a block programmed again
  // meanwhile is rewritten in place, which costs the host less than
  // freeing its space and allocating it again.
  void punch_erased();
  // Called just before the process is killed by a power cut.
  void set_power_cut_hook(std::function<void()> hook) { power_cut_hook_ = std::move(hook); }
  // Called before each mutation with the number of mutations done so far.
  void set_mutation_hook(std::function<void(uint64_t done)> hook) {
    mutation_hook_ = std::move(hook);
  }

 private:
  bool page_programmed(uint64_t page) const { return map_[page] != 0; }
  // Counts one mutation; at the armed cut applies `torn` and kills the process.
  void mutation(const std::function<void()>& torn);
  // Stores the pages staged in run_ (data and map); 0, or -1 with errno.
  int flush_run();
  void read_page_raw(uint64_t page, unsigned char* out);
  // Reads `length` bytes of nand.bin at `offset`; a short file reads as erased.
  void read_data(uint64_t offset, unsigned char* out, size_t length);

  int data_fd_ = -1;
  int map_fd_ = -1;
  unsigned char* map_ = nullptr;
  size_t map_length_ = 0;
  uint32_t page_size_ = 0;
  uint32_t oob_size_ = 0;
  uint32_t block_size_ = 0;
  uint64_t size_ = 0;
  std::vector<bool> bad_;
  // Armed faults (0 = not armed); counts of this run.
  int64_t power_cut_after_ = -1;
  uint64_t fail_erase_ = 0, fail_program_ = 0, fail_read_ = 0, flip_read_ = 0;
  uint64_t erase_count_ = 0, program_count_ = 0, read_count_ = 0;
  Figures figures_;
  std::function<void()> power_cut_hook_;
  std::function<void(uint64_t)> mutation_hook_;
  std::vector<unsigned char> page_;  // one page, reused by reads and programs
  // Pages programmed and not yet stored (see flush()): run_count_
  // consecutive pages from run_first_, their data in run_.
  std::unique_ptr<unsigned char[]> run_;
  size_t run_pages_ = 0;  // pages run_ holds
  uint64_t run_first_ = 0;
  size_t run_count_ = 0;
  // Blocks erased by this run whose space is not given back yet (the map
  // alone decides what reads as erased, so this is only host disk space).
  std::vector<bool> erased_;
  // The environment partitions' chip ranges, and whether each was erased
  // since its last store began.
  struct EnvRange {
    uint64_t begin;
    uint64_t end;
    bool erased;
  };
  std::vector<EnvRange> env_ranges_;
  EnvRange* env_range(uint64_t offset);
  bool any_erased_ = false;
};

}  // namespace sim

#endif  // SIM_FLASH_H_
