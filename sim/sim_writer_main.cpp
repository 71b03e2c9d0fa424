// sim_writer DIR DEVICE BLOCKS BYTE: on the board in DIR, erases the first
// BLOCKS erase blocks of DEVICE one at a time, each followed by one write of
// the whole block with BYTE (many page programs in one call), through the
// board platform (as the tool would).
// Exits 0 when all was written, 1 on an error; a power cut kills it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "platform/platform.h"
#include "sim/sim_platform.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: sim_writer DIR DEVICE BLOCKS BYTE\n");
    return 2;
  }
  platform::Platform* board = sim::open_board_platform(argv[1]);
  if (board == nullptr) return 1;
  int fd = board->open(argv[2], O_RDWR, 0);
  platform::MtdInfo info;
  if (fd < 0 || board->mtd_get_info(fd, &info) != 0) {
    perror("open");
    return 1;
  }
  unsigned long blocks = strtoul(argv[3], nullptr, 0);
  std::vector<unsigned char> data(info.erasesize,
                                  static_cast<unsigned char>(strtoul(argv[4], nullptr, 0)));
  for (unsigned long b = 0; b < blocks; b++) {
    uint32_t start = static_cast<uint32_t>(b * info.erasesize);
    if (board->mtd_erase(fd, start, info.erasesize) != 0) {
      perror("erase");
      return 1;
    }
    if (board->pwrite(fd, data.data(), data.size(), start) != static_cast<ssize_t>(data.size())) {
      perror("write");
      return 1;
    }
  }
  board->close(fd);
  return 0;
}
