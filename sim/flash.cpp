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
    {"failed_operations", &Figures::failed_operations},
    {"commands", &Figures::commands},
    {"syncs", &Figures::syncs},
    {"cache_drops", &Figures::cache_drops},
    {"slept_us", &Figures::slept_us},
    {"flash_ns", &Figures::flash_ns},
};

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

}  // namespace

std::string format_figures(const Figures& figures) {
  std::ostringstream out;
  for (const auto& f : kFigureFields) out << f.key << " = " << figures.*(f.field) << "\n";
  out << "power_cut = " << (figures.power_cut ? 1 : 0) << "\n";
  return out.str();
}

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
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    uint64_t value = strtoull(line.c_str() + eq + 3, nullptr, 10);
    for (const auto& f : kFigureFields)
      if (key == f.key) figures->*(f.field) = value;
    if (key == "power_cut") figures->power_cut = value != 0;
  }
  return 0;
}

Flash::~Flash() {
  if (map_ != nullptr) ::munmap(map_, map_length_);
  if (map_fd_ >= 0) ::close(map_fd_);
  if (data_fd_ >= 0) ::close(data_fd_);
}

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
  bad_.assign(size_ / block_size_, false);
  for (uint32_t b : config.bad_blocks) bad_[b] = true;
  if (faults) {
    auto count = [&](const char* kind) -> uint64_t {
      const std::string* v = config.fault(kind);
      return v == nullptr ? 0 : strtoull(v->c_str(), nullptr, 0);
    };
    if (config.fault("power-cut-after") != nullptr)
      power_cut_after_ = static_cast<int64_t>(count("power-cut-after"));
    fail_erase_ = count("fail-erase");
    fail_program_ = count("fail-program");
    fail_read_ = count("fail-read");
    flip_read_ = count("flip-read");
  }
  return 0;
}

bool Flash::block_is_bad(uint64_t block) const { return block < bad_.size() && bad_[block]; }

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
  size_t done = 0;
  while (done < page_size_) {
    ssize_t n = ::pread(data_fd_, out + done, page_size_ - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A short nand.bin (cut by hand) reads as erased.
      memset(out + done, 0xFF, page_size_ - done);
      break;
    }
    done += static_cast<size_t>(n);
  }
}

int Flash::read(uint64_t offset, void* buffer, size_t length) {
  if (offset > size_ || length > size_ - offset) {
    errno = EINVAL;
    return -1;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::vector<unsigned char>& page = page_;
  while (length > 0) {
    uint64_t index = offset / page_size_;
    uint32_t within = static_cast<uint32_t>(offset % page_size_);
    size_t n = page_size_ - within;
    if (n > length) n = length;
    read_count_++;
    if (fail_read_ != 0 && read_count_ == fail_read_) {
      figures_.failed_operations++;
      errno = EIO;
      return -1;
    }
    read_page_raw(index, page.data());
    if (flip_read_ != 0 && read_count_ == flip_read_) page[page_size_ / 2] ^= 0x10;
    memcpy(out, page.data() + within, n);
    figures_.page_reads++;
    figures_.bytes_read += n;
    figures_.flash_ns += kPageReadNs + (page_size_ + oob_size_) * kBusNsPerByte;
    out += n;
    offset += n;
    length -= n;
  }
  return 0;
}

void Flash::mutation(const std::function<void()>& torn) {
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

int Flash::write_page(uint64_t page, const unsigned char* data) {
  if (write_all(data_fd_, data, page_size_, static_cast<off_t>(page * page_size_)) != 0) return -1;
  map_[page] = 1;
  return 0;
}

int Flash::program(uint64_t offset, const void* data, size_t length, bool nand) {
  uint64_t index = offset / page_size_;
  uint32_t within = static_cast<uint32_t>(offset % page_size_);
  if (length == 0 || within + length > page_size_ || offset >= size_) {
    errno = EINVAL;
    return -1;
  }
  program_count_++;
  if (fail_program_ != 0 && program_count_ == fail_program_) {
    figures_.failed_operations++;
    errno = EIO;
    return -1;
  }
  figures_.flash_ns += kPageProgramNs + (page_size_ + oob_size_) * kBusNsPerByte;
  if (block_is_bad(offset / block_size_)) {
    // The NAND layer takes the write; the bad block keeps nothing of it.
    figures_.bad_block_writes++;
    return 0;
  }
  std::vector<unsigned char>& page = page_;
  read_page_raw(index, page.data());
  if (nand && page_programmed(index)) figures_.reprograms++;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  mutation([&] {
    // A torn program: the first half of the data reached the cells.
    for (size_t i = 0; i < length / 2; i++) page[within + i] &= in[i];
    write_page(index, page.data());
  });
  for (size_t i = 0; i < length; i++) page[within + i] &= in[i];
  if (write_page(index, page.data()) != 0) return -1;
  figures_.page_programs++;
  figures_.bytes_programmed += length;
  return 0;
}

int Flash::erase_block(uint64_t block) {
  if (block >= bad_.size()) {
    errno = EINVAL;
    return -1;
  }
  if (block_is_bad(block)) {
    errno = EIO;
    return -1;
  }
  erase_count_++;
  if (fail_erase_ != 0 && erase_count_ == fail_erase_) {
    figures_.failed_operations++;
    errno = EIO;
    return -1;
  }
  uint64_t first = block * block_size_ / page_size_;
  uint32_t count = block_size_ / page_size_;
  mutation([&] { memset(map_ + first, 0, count / 2 > 0 ? count / 2 : 1); });
  memset(map_ + first, 0, count);
  // Give the space back; the map alone decides what reads as erased.
  ::fallocate(data_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(block * block_size_), static_cast<off_t>(block_size_));
  figures_.block_erases++;
  figures_.flash_ns += kBlockEraseNs;
  return 0;
}

}  // namespace sim
