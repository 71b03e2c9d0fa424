/*
 * Simulates a flash chip on two files, nand.bin with the data and nand.map with one byte per page
 * that tells programmed from erased. Programs are gathered into a run of consecutive pages in
 * memory and stored together, data first and map second; reads and erases store the run before
 * they start. Each program of a good page and each erase passes through a common step that counts
 * it and may cut the power in the middle. Along the way the code keeps the run's figures and makes
 * armed faults strike at their chosen operation. Closing the chip stores the last run and gives
 * the host back the space of erased blocks.
 */
#include "sim/flash.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace sim {

namespace {

// One table drives both writing and reading of the figures, so a new uint64_t figure needs only a
// row here. The two power-cut flags are not in it and are handled by hand in format_figures and
// read_figures.
struct FigureField {
  const char* key;
  uint64_t Figures::*field;
};

const FigureField kFigureFields[] = {
    {"page_reads", &Figures::page_reads},
    {"page_programs", &Figures::page_programs},
    {"block_erases", &Figures::block_erases},
    {"bytes_read", &Figures::bytes_read},
    {"bytes_programmed", &Figures::bytes_programmed},
    {"mutations", &Figures::mutations},
    {"reprograms", &Figures::reprograms},
    {"bad_block_writes", &Figures::bad_block_writes},
    {"pages_left_erased", &Figures::pages_left_erased},
    {"failed_operations", &Figures::failed_operations},
    {"commands", &Figures::commands},
    {"syncs", &Figures::syncs},
    {"cache_drops", &Figures::cache_drops},
    {"slept_us", &Figures::slept_us},
    {"flash_ns", &Figures::flash_ns},
    {"env_page_reads", &Figures::env_page_reads},
    {"env_page_programs", &Figures::env_page_programs},
    {"env_block_erases", &Figures::env_block_erases},
    {"env_stores", &Figures::env_stores},
    {"power_cut_at", &Figures::power_cut_at},
};

// pwrite may store fewer bytes than asked, so the loop goes on from where it stopped, and it
// retries after a signal. On -1 errno is pwrite's, and part of the data may have been stored.
int write_all(int fd, const void* data, size_t length, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// Bytes of pages a run stages before they are stored: few host writes, and
// a buffer small enough to stay out of the memory figures of the tool.
constexpr size_t kRunBytes = 64 * 1024;

// dst &= src over `length` bytes, a word at a time.
void and_into(unsigned char* dst, const unsigned char* src, size_t length) {
  // The words go through memcpy because neither pointer need be aligned for uint64_t. The second
  // loop takes the last 0 to 7 bytes.
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t a, b;
    memcpy(&a, dst + i, sizeof(a));
    memcpy(&b, src + i, sizeof(b));
    a &= b;
    memcpy(dst + i, &a, sizeof(a));
  }
  for (; i < length; i++) dst[i] &= src[i];
}

}  // namespace

std::string format_figures(const Figures& figures) {
  std::ostringstream out;
  for (const auto& f : kFigureFields) out << f.key << " = " << figures.*(f.field) << "\n";
  out << "power_cut = " << (figures.power_cut ? 1 : 0) << "\n";
  out << "power_cut_armed = " << (figures.power_cut_armed ? 1 : 0) << "\n";
  return out.str();
}

// The rename happens only after a complete write and close, so a failure before it leaves the
// previous last-run in place.
int write_figures(const std::string& dir, const Figures& figures) {
  std::string text = "# Figures of the last run on this board.\n" + format_figures(figures);
  std::string temp = dir + "/last-run.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int result = write_all(fd, text.data(), text.size(), 0);
  if (::close(fd) != 0) result = -1;
  if (result == 0 && ::rename(temp.c_str(), (dir + "/last-run").c_str()) != 0) result = -1;
  return result;
}

int read_figures(const std::string& dir, Figures* figures) {
  *figures = Figures();
  std::ifstream in(dir + "/last-run");
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    // The heading line has no " = " and is skipped here; unknown keys match no row and are
    // ignored. The value starts 3 characters on, past the separator.
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    uint64_t value = strtoull(line.c_str() + eq + 3, nullptr, 10);
    for (const auto& f : kFigureFields)
      if (key == f.key) figures->*(f.field) = value;
    if (key == "power_cut") figures->power_cut = value != 0;
    if (key == "power_cut_armed") figures->power_cut_armed = value != 0;
  }
  return 0;
}

// The flush comes first because it marks the staged pages in the map, which punch_erased then
// consults. Both need the mapping and the data file, so these are released last.
Flash::~Flash() {
  if (data_fd_ >= 0) {
    flush();
    punch_erased();
  }
  if (map_ != nullptr) ::munmap(map_, map_length_);
  if (map_fd_ >= 0) ::close(map_fd_);
  if (data_fd_ >= 0) ::close(data_fd_);
}

// ftruncate extends the emptied files with zeros. In the map that means every page is erased, and
// the zeros in nand.bin never show, since an erased page reads as 0xFF without touching the file.
int Flash::create(const std::string& dir, const BoardConfig& config, std::string* error) {
  const std::string files[2] = {dir + "/nand.bin", dir + "/nand.map"};
  const uint64_t sizes[2] = {config.chip_size(), config.pages()};
  for (int i = 0; i < 2; i++) {
    int fd = ::open(files[i].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sizes[i])) != 0) {
      *error = "cannot create " + files[i] + ": " + strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    ::close(fd);
  }
  return 0;
}

// On failure whatever was opened stays in the members, and the destructor releases it.
int Flash::open(const std::string& dir, const BoardConfig& config, bool faults,
                std::string* error) {
  page_size_ = config.page_size;
  oob_size_ = config.oob_size;
  block_size_ = config.block_size;
  size_ = config.chip_size();
  std::string data = dir + "/nand.bin", map = dir + "/nand.map";
  data_fd_ = ::open(data.c_str(), O_RDWR | O_CLOEXEC);
  map_fd_ = ::open(map.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  if (data_fd_ < 0 || map_fd_ < 0 || ::fstat(map_fd_, &st) != 0) {
    *error = "cannot open the chip of " + dir + ": " + strerror(errno);
    return -1;
  }
  map_length_ = config.pages();
  // The map is indexed by page number without further checks, so its length must match the
  // configuration exactly. nand.bin is not held to its size; read_data fills in what it lacks.
  if (static_cast<uint64_t>(st.st_size) != map_length_) {
    *error = map + " does not match the geometry in board.conf";
    return -1;
  }
  void* base = ::mmap(nullptr, map_length_, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd_, 0);
  if (base == MAP_FAILED) {
    *error = "cannot map " + map + ": " + strerror(errno);
    return -1;
  }
  map_ = static_cast<unsigned char*>(base);
  page_.resize(page_size_);
  // Taken once when the chip is opened, so that it does not split the heap
  // the tool's own buffers come and go in.
  run_pages_ = page_size_ < kRunBytes ? kRunBytes / page_size_ : 1;
  // The buffer starts uninitialised, so program_pages has to fill every byte of a page before it
  // is stored. Pages of 2048 bytes give a run of 32; a page of 64 KiB or more gives a run of one.
  run_ = std::make_unique_for_overwrite<unsigned char[]>(run_pages_ * page_size_);
  bad_.assign(size_ / block_size_, false);
  erased_.assign(size_ / block_size_, false);
  // Block numbers are used as indexes unchecked; load_config has already refused those past the
  // chip's end.
  for (uint32_t b : config.bad_blocks) bad_[b] = true;
  env_ranges_.clear();
  for (const auto& part : config.partitions)
    if (part.name == "env1" || part.name == "env2")
      env_ranges_.push_back({part.offset, part.offset + part.size, false});
  if (faults) {
    // A fault that is not armed counts as 0, and operation counters start at 1, so 0 never
    // strikes. For the power cut 0 is a real value, which is why its presence is tested separately
    // below.
    auto count = [&](const char* kind) -> uint64_t {
      const std::string* v = config.fault(kind);
      return v == nullptr ? 0 : strtoull(v->c_str(), nullptr, 0);
    };
    if (config.fault("power-cut-after") != nullptr) {
      power_cut_after_ = static_cast<int64_t>(count("power-cut-after"));
      figures_.power_cut_armed = true;
      figures_.power_cut_at = static_cast<uint64_t>(power_cut_after_);
    }
    fail_erase_ = count("fail-erase");
    fail_program_ = count("fail-program");
    fail_read_ = count("fail-read");
    flip_read_ = count("flip-read");
  }
  return 0;
}

bool Flash::block_is_bad(uint64_t block) const { return block < bad_.size() && bad_[block]; }

Flash::EnvRange* Flash::env_range(uint64_t offset) {
  for (auto& range : env_ranges_)
    if (offset >= range.begin && offset < range.end) return &range;
  return nullptr;
}

// Has no way to report failure: the end of the file and an error other than EINTR both leave the
// rest as 0xFF.
void Flash::read_data(uint64_t offset, unsigned char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(data_fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A short nand.bin (cut by hand) reads as erased.
      memset(out + done, 0xFF, length - done);
      break;
    }
    done += static_cast<size_t>(n);
  }
}

// Badness is tested before the map, so a bad block shows its pattern whatever its map bytes say.
// Staged pages are not looked at; a caller that needs them must flush first.
void Flash::read_page_raw(uint64_t page, unsigned char* out) {
  uint64_t offset = page * page_size_;
  if (block_is_bad(offset / block_size_)) {
    memset(out, kBadBlockPattern, page_size_);
    return;
  }
  if (!page_programmed(page)) {
    memset(out, 0xFF, page_size_);
    return;
  }
  read_data(offset, out, page_size_);
}

int Flash::read(uint64_t offset, void* buffer, size_t length) {
  // Written as a subtraction so that a huge length cannot overflow offset + length.
  if (offset > size_ || length > size_ - offset) {
    errno = EINVAL;
    return -1;
  }
  // Pages still staged are stored first: a read sees every program before it.
  if (flush() != 0) return -1;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  // Consecutive programmed pages of good blocks are one stretch of nand.bin:
  // they are read with one system call. `direct` bytes from `direct_at` are
  // still to be read into `direct_out`.
  unsigned char* direct_out = out;
  uint64_t direct_at = 0;
  size_t direct = 0;
  auto read_direct = [&] {
    if (direct > 0) read_data(direct_at, direct_out, direct);
    direct = 0;
  };
  while (length > 0) {
    uint64_t index = offset / page_size_;
    uint32_t within = static_cast<uint32_t>(offset % page_size_);
    size_t n = page_size_ - within;
    if (n > length) n = length;
    read_count_++;
    // The stretch gathered so far is read before failing, so the buffer holds the pages ahead of
    // the failing one. The count runs over pages, not calls: a read of 4 whole pages advances it
    // by 4.
    if (fail_read_ != 0 && read_count_ == fail_read_) {
      read_direct();
      figures_.failed_operations++;
      errno = EIO;
      return -1;
    }
    if (block_is_bad(offset / block_size_)) {
      read_direct();
      memset(out, kBadBlockPattern, n);
    } else if (!page_programmed(index)) {
      read_direct();
      memset(out, 0xFF, n);
    } else {
      if (direct == 0) {
        direct_out = out;
        direct_at = offset;
      }
      direct += n;
    }
    if (flip_read_ != 0 && read_count_ == flip_read_) {
      // The flipped bit sits in the middle of the page.
      read_direct();
      // The page has to be in the buffer before the bit is flipped, or the later read would
      // overwrite it. With 2048-byte pages the byte is 1024: a read of 100 bytes from 1000 has it
      // at index 24, and one that ends before it is left unchanged.
      uint32_t flipped = page_size_ / 2;
      if (flipped >= within && flipped < within + n) out[flipped - within] ^= 0x10;
    }
    figures_.page_reads++;
    if (env_range(offset) != nullptr) figures_.env_page_reads++;
    figures_.bytes_read += n;
    // The time is that of a whole page with its OOB, however few bytes were asked for.
    figures_.flash_ns += kPageReadNs + (page_size_ + oob_size_) * kBusNsPerByte;
    out += n;
    offset += n;
    length -= n;
  }
  read_direct();
  return 0;
}

// Must be called before the change is made, with `torn` doing the half-finished version. A cut
// after N lets N mutations complete and tears the next: with 2, the third is torn. The process
// then kills itself without running destructors, so `torn` has to store its own result.
void Flash::mutation(const std::function<void()>& torn) {
  if (mutation_hook_) mutation_hook_(figures_.mutations);
  if (power_cut_after_ >= 0 && figures_.mutations == static_cast<uint64_t>(power_cut_after_)) {
    torn();
    figures_.power_cut = true;
    if (power_cut_hook_) power_cut_hook_();
    // A power loss: nothing of the process runs any more, no buffer is flushed.
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
  }
  figures_.mutations++;
}

int Flash::flush() { return flush_run(); }

int Flash::flush_run() {
  if (run_count_ == 0) return 0;
  int result = write_all(data_fd_, run_.get(), run_count_ * page_size_,
                         static_cast<off_t>(run_first_ * page_size_));
  // The map follows the data: a page is programmed once its bytes are stored.
  if (result == 0) memset(map_ + run_first_, 1, run_count_);
  // The run is emptied even when the write failed: its pages are dropped, their map bytes stay as
  // they were, and only this call reports the error.
  run_count_ = 0;
  return result;
}

void Flash::punch_erased() {
  if (!any_erased_) return;
  const uint64_t pages = block_size_ / page_size_;
  // A block erased during the run may have been programmed again, so the map is asked too: one
  // programmed page keeps the block's space.
  auto still_erased = [&](uint64_t block) {
    if (!erased_[block]) return false;
    const unsigned char* map = map_ + block * pages;
    for (uint64_t i = 0; i < pages; i++)
      if (map[i] != 0) return false;
    return true;
  };
  const uint64_t blocks = erased_.size();
  // Neighbouring blocks are given back with one call. If blocks 3, 4 and 5 were erased and 4 was
  // programmed again, there are two holes, 3 and 5. KEEP_SIZE leaves nand.bin's length alone, and
  // the call's result is not needed because the map already makes these pages read as erased.
  for (uint64_t block = 0; block < blocks;) {
    if (!still_erased(block)) {
      block++;
      continue;
    }
    uint64_t end = block + 1;
    while (end < blocks && still_erased(end)) end++;
    ::fallocate(data_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(block * block_size_),
                static_cast<off_t>((end - block) * block_size_));
    block = end;
  }
  erased_.assign(blocks, false);
  any_erased_ = false;
}

// Accepts one page or part of one: with 2048-byte pages, 100 bytes at 2000 within the page are
// refused, as they would cross into the next.
int Flash::program(uint64_t offset, const void* data, size_t length, bool nand) {
  uint32_t within = static_cast<uint32_t>(offset % page_size_);
  if (length == 0 || within + length > page_size_ || offset >= size_) {
    errno = EINVAL;
    return -1;
  }
  return program_pages(offset, data, length, nand);
}

// Splits the data at page boundaries; pages handled before a failure are not undone. `nand`
// affects only whether programming an already programmed page is counted as a reprogram.
int Flash::program_pages(uint64_t offset, const void* data, size_t length, bool nand) {
  if (length == 0 || offset >= size_ || length > size_ - offset) {
    errno = EINVAL;
    return -1;
  }
  const unsigned char* in = static_cast<const unsigned char*>(data);
  while (length > 0) {
    uint64_t index = offset / page_size_;
    uint32_t within = static_cast<uint32_t>(offset % page_size_);
    size_t n = page_size_ - within;
    if (n > length) n = length;
    // Pages in bad blocks count as well, so fail-program=N strikes at the Nth page attempted since
    // the chip was opened. Setting errno after the flush keeps the flush from changing it.
    program_count_++;
    if (fail_program_ != 0 && program_count_ == fail_program_) {
      flush_run();
      figures_.failed_operations++;
      errno = EIO;
      return -1;
    }
    figures_.flash_ns += kPageProgramNs + (page_size_ + oob_size_) * kBusNsPerByte;
    if (EnvRange* env = env_range(offset); env != nullptr) {
      figures_.env_page_programs++;
      // Only the first page programmed after an erase counts as a store; clearing the flag keeps
      // the store's other pages from counting again.
      if (env->erased) figures_.env_stores++;
      env->erased = false;
    }
    if (block_is_bad(offset / block_size_)) {
      // The NAND layer takes the write; the bad block keeps nothing of it.
      figures_.bad_block_writes++;
    } else {
      // A run holds consecutive pages only. This also covers programming a staged page twice: with
      // pages 10 to 12 staged, page 12 again is not the expected 13, so the run is stored first
      // and page_programmed below sees the earlier program.
      if (run_count_ > 0 && (run_first_ + run_count_ != index || run_count_ == run_pages_)) {
        if (flush_run() != 0) return -1;
      }
      if (run_count_ == 0) run_first_ = index;
      unsigned char* page = run_.get() + run_count_ * page_size_;
      const bool programmed = page_programmed(index);
      const bool whole = n == page_size_;
      // A page known to be erased holds 0xFF: nothing to read back first.
      if (programmed) {
        // Programming can only clear bits, so the new data are ANDed into the present contents:
        // 0x3C over 0xF0 leaves 0x30.
        read_page_raw(index, page);
      } else if (!whole) {
        memset(page, 0xFF, page_size_);
      }
      if (nand && programmed) figures_.reprograms++;
      // With a whole 2048-byte page, 1024 bytes arrive and the rest keeps what the page held, 0xFF
      // if it was erased. The torn page is added to the run before the flush, otherwise it would
      // not be stored.
      mutation([&] {
        // A torn program: the first half of the data reached the cells.
        if (!programmed && whole) memset(page, 0xFF, page_size_);
        and_into(page + within, in, n / 2);
        run_count_++;
        flush_run();
      });
      // ANDing into 0xFF would give the data themselves, so a whole erased page is simply copied.
      if (!programmed && whole) {
        memcpy(page, in, n);
      } else {
        and_into(page + within, in, n);
      }
      run_count_++;
      figures_.page_programs++;
      figures_.bytes_programmed += n;
    }
    in += n;
    offset += n;
    length -= n;
  }
  // The run stays staged: the next program usually continues it.
  return 0;
}

// A bad block is refused before the erase is counted, so fail-erase=N counts attempts on good
// blocks only.
int Flash::erase_block(uint64_t block) {
  if (block >= bad_.size()) {
    errno = EINVAL;
    return -1;
  }
  if (block_is_bad(block)) {
    errno = EIO;
    return -1;
  }
  // Programs before the erase reach nand.bin and the map first.
  if (flush() != 0) return -1;
  erase_count_++;
  if (fail_erase_ != 0 && erase_count_ == fail_erase_) {
    figures_.failed_operations++;
    errno = EIO;
    return -1;
  }
  // With 64 pages to a block, block 3 covers pages 192 to 255. A torn erase clears the map of the
  // first 32 and leaves the others as they were; a block of a single page still loses that page.
  uint64_t first = block * block_size_ / page_size_;
  uint32_t count = block_size_ / page_size_;
  mutation([&] { memset(map_ + first, 0, count / 2 > 0 ? count / 2 : 1); });
  memset(map_ + first, 0, count);
  // The space is given back at the end of the run (punch_erased()); the map
  // alone decides what reads as erased.
  erased_[block] = true;
  any_erased_ = true;
  figures_.block_erases++;
  figures_.flash_ns += kBlockEraseNs;
  // Erasing several blocks of one environment before programming it still makes a single store, as
  // the flag belongs to the whole partition.
  if (EnvRange* env = env_range(block * block_size_); env != nullptr) {
    figures_.env_block_erases++;
    env->erased = true;
  }
  return 0;
}

}  // namespace sim
