// Raw images of a board's whole chip, as a chip programmer reads and writes
// them and as the kernel's NAND simulator is loaded: the pages of the chip in
// order, each page's data, and with OOB each followed by its out-of-band
// bytes ("boardsim export" and "boardsim import").
//
// An exported image holds what the board reads: erased pages as 0xFF, the
// pages of bad blocks as the board's bad-block pattern (0x00). The OOB bytes
// are all 0xFF except the bad-block marks: the first OOB byte of a bad
// block's first page is 0x00. Imported, an image replaces the board's flash:
// with OOB the bad blocks are the blocks whose first page's first OOB byte is
// not 0xFF (without OOB the board keeps its own), every other OOB byte is
// ignored (a real chip's ECC bytes), and a page whose data are all 0xFF is
// erased, every other one programmed with its data.
#ifndef SIM_CHIP_IMAGE_H_
#define SIM_CHIP_IMAGE_H_

#include <stdint.h>

#include <string>

#include "sim/config.h"

namespace sim {

// The size of the whole chip's image of a board of this configuration.
uint64_t chip_image_size(const BoardConfig& config, bool oob);

// Writes the image of the chip of the board in `dir` to `out` (through a
// temporary file: a failure leaves no partial `out`). 0, or -1 with `error`.
int export_chip(const std::string& dir, const std::string& out, bool oob, std::string* error);

// Makes the flash of the board in `dir` from the image in `in`, which must
// have the size of this board's chip. The board is changed only once the
// whole image has been taken. 0, or -1 with `error`.
int import_chip(const std::string& dir, const std::string& in, bool oob, std::string* error);

}  // namespace sim

#endif  // SIM_CHIP_IMAGE_H_
