// The whole gate, one row per rule boundary: each row builds a board and an
// image header, runs check_img_compat and compares the code and the exact
// text left in the message buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "common/packed.h"
#include "env/env.h"
#include "gate/gate.h"
#include "gate/gate_test_board.h"
#include "image/image_file.h"

namespace {

using gatetest::code_with;
using gatetest::Mdio;
using gatetest::record;

// Earlier than the image's usual date of 2022/6/1, so the bank records pass the date rule unless a
// row replaces them.
constexpr uint32_t kOldDate = make_date(2020, 1, 1);

// The input of one gate run. A row edits this plain description first, and run_gate then builds
// the board, the files and the image from it, so the order of edits inside a row does not matter.
struct BoardAndImage {
  sim::BoardOptions board;
  gatetest::ImageFacts image;
  std::vector<std::pair<std::string, std::string>> files;  // system path, content
  // run_gate resizes the written image when this differs from kImageHeaderSize. One byte less is
  // enough to make the header read fail after a successful open.
  size_t image_size = kImageHeaderSize;
  bool no_image = false;
  bool no_bank = false;  // kernel command line without a ubi.mtd= root
  Mdio mdio = Mdio::kNormal;
};

// A board the baseline image suits: family 1 in both bank records, old
// dates, the default code stored, no sensor file, no AI libraries.
BoardAndImage baseline() {
  BoardAndImage s;
  s.board.chipinfo = default_product_code;
  s.board.bank = 1;
  // The order is part of the contract: rows replace records[0] as fs1 and records[1] as fs2 by
  // index. Further records such as uboot are appended after them.
  s.board.records = {record("fs1", make_version(1, 8, 0, 2), kOldDate),
                     record("fs2", make_version(1, 8, 0, 2), kOldDate)};
  return s;
}

// Family a is fixed at 1, the family in the baseline records, so a row can move b, c and d without
// tripping the processor family rule that runs first.
uint32_t v(unsigned b, unsigned c, unsigned d) { return make_version(1, b, c, d); }

// Puts the letter at position 19 and the two pair characters at positions 26 and 27, with the
// other positions left to code_with. The pair must hold at least two characters, since both are
// read without a length check.
std::string ai_code(char c19, const char* pair) {
  return code_with({{19, c19}, {26, pair[0]}, {27, pair[1]}});
}

// One row of the gate table. The setup is a plain function pointer, so its lambda cannot capture:
// whatever a row needs must be written in its body or be a namespace constant.
struct GateCase {
  const char* name;
  void (*setup)(BoardAndImage&);
  int result;
  const char* message;  // the whole buffer text; "" for an accepted image
};

// The gate formats this reason with "%s\n", so the newline belongs to the buffer text and to the
// exact comparison.
const char* const kAiFailed = "Firmware Update AI Failed!\n";
const char* const kPlatformMinimum = "AV300/DV300 version must >= XX.7.0.77.\n";
const char* const kDdr = "1G ddr can not be degrade to 2021.4.25.\n";
// The gate prints fields b and d of the image version here, so this text fits only images of
// version 7.x.77.
const char* const kImx = "imx33444 Sensor version[7][77] must >= 7.0.78 \n";
const char* const kPhy = "new_phy[JL1101-N032C], version must >= XX.8.0.1\n";

// Product codes by their position-19 letter and their pair (positions 26
// and 27), and the AI type each makes.
struct AiCode {
  char c19;
  const char* pair;
  // The number of the bit in the image's AI mask that must be set for this code to be accepted:
  // type 6 needs 1 << 6.
  int type;
};

// Each entry is run twice by EachAiTypeAcceptsItsOwnBitOnly, once with its own bit alone and once
// with every other bit. A new type needs only a new entry here.
const AiCode kAiCodes[] = {
    {'4', "00", 4},
    {'0', "10", 0},
    {'0', "1C", 1},
    {'0', "1B", 2},
    {'0', "1A", 3},
    {'0', "2A", 6},
    {'0', "1D", 7},
    // Pairs the AI check corrects before the type is taken.
    {'4', "20", 1},
    {'4', "30", 2},
    // A letter at position 19: that of 'C' has the flag bit of type 4.
    {'C', "00", 4},
};

// The gate returns at its first refusal, so a row must satisfy every rule that comes before the
// one it aims at. Rows start from the baseline and change only what their rule looks at, mostly in
// pairs on either side of a limit.
const GateCase kCases[] = {
    {"baseline accepted", [](BoardAndImage& s) { (void)s; }, 0, ""},
    // Header.
    {"image missing", [](BoardAndImage& s) { s.no_image = true; }, -1, "open output imager\n"},
    {"header one byte short", [](BoardAndImage& s) { s.image_size = kImageHeaderSize - 1; }, -1,
     "read output imager\n"},
    // Processor family.
    {"family from fs2 only",
     [](BoardAndImage& s) {
       // fs1 names family 2 and does not match, so the gate falls back to fs2, whose family 1
       // matches the image. One matching record is enough.
       s.board.records = {record("fs1", make_version(2, 8, 0, 2), kOldDate),
                          record("fs2", make_version(1, 8, 0, 2), kOldDate)};
     },
     0, ""},
    {"family in neither record",
     [](BoardAndImage& s) {
       // The second lookup overwrites the first record, so the message names family 3 from fs2 and
       // not family 2 from fs1.
       s.board.records = {record("fs1", make_version(2, 8, 0, 2), kOldDate),
                          record("fs2", make_version(3, 8, 0, 2), kOldDate)};
     },
     -15, "CPU not match firmware, version[3, 1], update exit."},
    {"no records",
     [](BoardAndImage& s) {
       // A missing record loads as all zeros, which reads as family 0. The gate refuses here with
       // [0, 1], before it asks for the partition table.
       s.board.records.clear();
       s.board.no_records = true;
     },
     -15, "CPU not match firmware, version[0, 1], update exit."},
    {"no records, family 0",
     [](BoardAndImage& s) {
       s.board.records.clear();
       s.board.no_records = true;
       // Missing records also read as family 0, so an image of family 0 matches them and passes
       // the family rule.
       s.image.fs_version = make_version(0, 8, 0, 2);
     },
     0, ""},
    // Firmware date.
    {"date equal to the running bank's",
     [](BoardAndImage& s) {
       // The gate refuses only when the running date is greater than the image's, so installing an
       // image of the same date again is allowed.
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2022, 6, 1));
     },
     0, ""},
    {"date one day older",
     [](BoardAndImage& s) {
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2022, 6, 2));
     },
     -16, "The time of update_firmware[2022.6.1] < cur_firmware[2022.6.2]\n"},
    {"date one day older across a year",
     [](BoardAndImage& s) {
       // Packed dates compare as plain integers with the year in the highest bits: 2022/1/1 is
       // 0x07E60101 and 2021/12/31 is 0x07E50C1F. The larger month and day of the older year
       // therefore do not count.
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2022, 1, 1));
       s.image.fs_date = make_date(2021, 12, 31);
     },
     -16, "The time of update_firmware[2021.12.31] < cur_firmware[2022.1.1]\n"},
    {"bank 2 compares with fs2",
     [](BoardAndImage& s) {
       s.board.bank = 2;
       // fs1 is newer than the image and would refuse it, so acceptance proves that the comparison
       // used fs2.
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2023, 1, 1));
       s.board.records[1] = record("fs2", v(8, 0, 2), make_date(2022, 6, 1));
     },
     0, ""},
    {"bank 2 refused by fs2",
     [](BoardAndImage& s) {
       s.board.bank = 2;
       s.board.records[1] = record("fs2", v(8, 0, 2), make_date(2022, 6, 2));
     },
     -16, "The time of update_firmware[2022.6.1] < cur_firmware[2022.6.2]\n"},
    {"no running bank compares with fs2",
     [](BoardAndImage& s) {
       // The gate picks fs1 only for bank 1, and any other answer selects fs2. With fs1 dated
       // 2023, this row would be refused if the fallback went to fs1.
       s.no_bank = true;
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2023, 1, 1));
       s.board.records[1] = record("fs2", v(8, 0, 2), make_date(2022, 6, 1));
     },
     0, ""},
    {"no running bank refused by fs2",
     [](BoardAndImage& s) {
       s.no_bank = true;
       s.board.records[1] = record("fs2", v(8, 0, 2), make_date(2023, 1, 1));
     },
     -16, "The time of update_firmware[2022.6.1] < cur_firmware[2023.1.1]\n"},
    {"date rule skipped by /tmp/updbg",
     [](BoardAndImage& s) {
       // Without the marker this newer fs1 date gives -16, as in the row "date rule before AI
       // rule".
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2023, 1, 1));
       s.files = {{"/tmp/updbg", ""}};
     },
     0, ""},
    {"date rule skipped by /mnt/nand2/updbg",
     [](BoardAndImage& s) {
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2023, 1, 1));
       s.files = {{"/mnt/nand2/updbg", ""}};
     },
     0, ""},
    // AI support (the types themselves are rows of kAiCodes).
    {"no AI type, image declares type 4", [](BoardAndImage& s) { s.image.ai_mask = 1u << 4; }, -1,
     kAiFailed},
    {"no AI type, image declares all but type 4",
     [](BoardAndImage& s) { s.image.ai_mask = ~(uint64_t{1} << 4); }, 0, ""},
    {"pair 20 no longer type 4",
     [](BoardAndImage& s) {
       // The pair is corrected to 1C before the type is taken, which makes type 1. The image
       // declares type 4 alone, so it no longer suits this code.
       s.board.chipinfo = ai_code('4', "20");
       s.image.ai_mask = 1u << 4;
     },
     -1, kAiFailed},
    {"pair 00 with the focus library is type 0",
     [](BoardAndImage& s) {
       s.board.chipinfo = ai_code('4', "00");
       s.files = {{"/opt/app/libs/libfocus_reclp_lib.so", ""}};
       // Bit 0 alone is declared. The same code without the library file is type 4, so the file is
       // what changes the answer.
       s.image.ai_mask = 1u;
     },
     0, ""},
    {"pair 00 with the focus library is not type 4",
     [](BoardAndImage& s) {
       s.board.chipinfo = ai_code('4', "00");
       s.files = {{"/opt/app/libs/libfocus_reclp_lib.so", ""}};
       s.image.ai_mask = 1u << 4;
     },
     -1, kAiFailed},
    {"face library makes type 6",
     [](BoardAndImage& s) {
       s.files = {{"/opt/app/libs/libmegface.so", ""}};
       s.image.ai_mask = 1u << 6;
     },
     0, ""},
    {"face library refuses an image without type 6",
     [](BoardAndImage& s) {
       // The mask stays at the image's default, so this refusal depends on that default leaving
       // out bit 6.
       s.files = {{"/opt/app/libs/libmegface.so", ""}};
     },
     -1, kAiFailed},
    {"letter C at position 19 refuses a mask without type 4",
     [](BoardAndImage& s) { s.board.chipinfo = ai_code('C', "00"); }, -1, kAiFailed},
    // Platform minimum XX.7.0.77 (field c takes no part).
    {"version 7.9.76", [](BoardAndImage& s) { s.image.fs_version = v(7, 9, 76); }, -16,
     kPlatformMinimum},
    {"version 7.0.77", [](BoardAndImage& s) { s.image.fs_version = v(7, 0, 77); }, 0, ""},
    {"version 7.5.77", [](BoardAndImage& s) { s.image.fs_version = v(7, 5, 77); }, 0, ""},
    {"version 6.255.255", [](BoardAndImage& s) { s.image.fs_version = v(6, 255, 255); }, -16,
     kPlatformMinimum},
    {"version 8.0.0", [](BoardAndImage& s) { s.image.fs_version = v(8, 0, 0); }, 0, ""},
    // 1 GiB DDR boot loader.
    {"1G boot loader, image boot loader of 2021/4/22",
     [](BoardAndImage& s) {
       // The DDR rule looks at field c of the uboot record, so the 5 is what marks the 1 GiB
       // loader. The other version fields play no part.
       s.board.records.push_back(record("uboot", v(0, 5, 0), kOldDate));
       // The limit is inclusive: this date packs to 0x07E50416, exactly kDdrDateLimit, and is
       // refused. The next day, 0x07E50417, passes.
       s.image.bld_date = make_date(2021, 4, 22);
     },
     -16, kDdr},
    {"1G boot loader, image boot loader of 2021/4/23",
     [](BoardAndImage& s) {
       s.board.records.push_back(record("uboot", v(0, 5, 0), kOldDate));
       s.image.bld_date = make_date(2021, 4, 23);
     },
     0, ""},
    {"1G boot loader, image without boot loader",
     [](BoardAndImage& s) {
       s.board.records.push_back(record("uboot", v(0, 5, 0), kOldDate));
       // A zero date is below the limit like any old date, so an image without a boot loader date
       // is refused on a 1 GiB board.
       s.image.bld_date = 0;
     },
     -16, kDdr},
    {"other boot loader, image without boot loader",
     [](BoardAndImage& s) {
       s.board.records.push_back(record("uboot", v(0, 4, 0), kOldDate));
       s.image.bld_date = 0;
     },
     0, ""},
    {"no boot-loader record, image without boot loader",
     [](BoardAndImage& s) { s.image.bld_date = 0; }, 0, ""},
    // Sensors.
    {"imx334 below 7.0.78",
     [](BoardAndImage& s) {
       // The gate keeps the file's newline when it reads the name, so this content also checks
       // that the sensor comparison copes with it.
       s.files = {{"/tmp/sensor_type", "imx334\n"}};
       s.image.fs_version = v(7, 0, 77);
     },
     -16, kImx},
    {"imx334 at 7.0.78",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "imx334\n"}};
       s.image.fs_version = v(7, 0, 78);
     },
     0, ""},
    {"newline-only sensor file meets the imx334 rule",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "\n"}};
       // A bare newline matches both sensor names. At 7.0.77 both sensor rules would refuse, and
       // the imx334 rule answers because it is tested first.
       s.image.fs_version = v(7, 0, 77);
     },
     -16, kImx},
    {"newline-only sensor file meets the sc200ai rule",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "\n"}};
       // 7.0.78 satisfies the imx334 rule but is still below 7.0.79, so the same newline-only
       // content now reaches the sc200ai rule.
       s.image.fs_version = v(7, 0, 78);
     },
     -16, "new sensor[sc200ai] , date[2022, 6, 1], version must >= XX.7.0.79-r7\n"},
    {"empty sensor file",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", ""}};
       s.image.fs_version = v(7, 0, 77);
     },
     0, ""},
    {"no sensor file", [](BoardAndImage& s) { s.image.fs_version = v(7, 0, 77); }, 0, ""},
    {"sc200ai 7.0.79 of 2021/11/30",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "sc200ai\n"}};
       s.image.fs_version = v(7, 0, 79);
       s.image.fs_date = make_date(2021, 11, 30);
     },
     -16, "new sensor[sc200ai] , date[2021, 11, 30], version must >= XX.7.0.79-r7\n"},
    {"sc200ai 7.0.79 of 2020/12/31",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "sc200ai\n"}};
       s.image.fs_version = v(7, 0, 79);
       // Month 12 is above the limit of 11, but that limit applies to 2021 only: 2020 and earlier
       // count as too old whatever the month.
       s.image.fs_date = make_date(2020, 12, 31);
     },
     -16, "new sensor[sc200ai] , date[2020, 12, 31], version must >= XX.7.0.79-r7\n"},
    {"sc200ai 7.0.79 of 2021/12/1",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "sc200ai\n"}};
       s.image.fs_version = v(7, 0, 79);
       s.image.fs_date = make_date(2021, 12, 1);
     },
     0, ""},
    {"sc200ai 7.0.79 of 2022/1/1",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "sc200ai\n"}};
       s.image.fs_version = v(7, 0, 79);
       // Month 1 is below 11, yet the image passes because the month is compared only within 2021.
       s.image.fs_date = make_date(2022, 1, 1);
     },
     0, ""},
    {"sc200ai 7.0.80 of 2021/11/30",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "sc200ai\n"}};
       // The date matters for 7.0.79 exactly. From 7.0.80 on, an image of November 2021 is
       // accepted.
       s.image.fs_version = v(7, 0, 80);
       s.image.fs_date = make_date(2021, 11, 30);
     },
     0, ""},
    {"sc200ai 7.0.78 of 2022/1/1",
     [](BoardAndImage& s) {
       s.files = {{"/tmp/sensor_type", "sc200ai\n"}};
       s.image.fs_version = v(7, 0, 78);
       // A late date does not make up for a low version: 7.0.78 is refused before the date is
       // considered.
       s.image.fs_date = make_date(2022, 1, 1);
     },
     -16, "new sensor[sc200ai] , date[2022, 1, 1], version must >= XX.7.0.79-r7\n"},
    // Model rule A.
    {"model A below 78",
     [](BoardAndImage& s) {
       // Model A is '6' and '1' at positions 6 and 7 together. Its reason text already ends in a
       // newline and the gate adds another, hence the two in the expected message.
       s.board.chipinfo = code_with({{6, '6'}, {7, '1'}});
       s.image.fs_version = v(7, 0, 77);
     },
     -16, "Tavrel version must >= 78 \n\n"},
    {"model A at 78",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{6, '6'}, {7, '1'}});
       s.image.fs_version = v(7, 0, 78);
     },
     0, ""},
    // Model rule B.
    {"model B below 78",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{16, 'X'}});
       s.image.fs_version = v(7, 0, 77);
     },
     -16, "Osnik(20X) version must >= 78 \n\n"},
    {"model B at 78",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{16, 'X'}});
       s.image.fs_version = v(7, 0, 78);
     },
     0, ""},
    // Model rule C.
    {"model C 7.0.79 of 2021/11/30",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{13, '6'}});
       s.image.fs_version = v(7, 0, 79);
       s.image.fs_date = make_date(2021, 11, 30);
     },
     -16, "Brelvo V3.1(GD+(-5)), date[2021, 11, 30], version must >= XX.7.0.79-r7\n"},
    {"model C 7.0.79 of 2021/12/1",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{13, '6'}});
       s.image.fs_version = v(7, 0, 79);
       s.image.fs_date = make_date(2021, 12, 1);
     },
     0, ""},
    {"model C 7.0.79 of 2022/1/1",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{13, '6'}});
       s.image.fs_version = v(7, 0, 79);
       s.image.fs_date = make_date(2022, 1, 1);
     },
     0, ""},
    {"model C 7.0.80 of 2021/11/30",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{13, '6'}});
       s.image.fs_version = v(7, 0, 80);
       s.image.fs_date = make_date(2021, 11, 30);
     },
     0, ""},
    {"model C 7.0.78",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{13, '6'}});
       // The date stays at 2022/6/1, which is late enough, so the refusal comes from the version
       // alone.
       s.image.fs_version = v(7, 0, 78);
     },
     -16, "Brelvo V3.1(GD+(-5)), date[2022, 6, 1], version must >= XX.7.0.79-r7\n"},
    // Model rule D.
    {"model D 8.0.1 of 2022/5/22",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{6, '6'}, {7, '6'}, {21, '8'}});
       s.image.fs_version = v(8, 0, 1);
       // At exactly 8.0.1 the date decides, with 2022/5/23 as the first accepted day.
       s.image.fs_date = make_date(2022, 5, 22);
     },
     -16, "Quilmo filLight or wiegand, date[2022, 5, 22], version must >= XX.8.0.1-r1-c5\n"},
    {"model D 8.0.1 of 2022/5/23",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{6, '6'}, {7, '6'}, {21, '8'}});
       s.image.fs_version = v(8, 0, 1);
       s.image.fs_date = make_date(2022, 5, 23);
     },
     0, ""},
    {"model D with 9 at 8.0.0",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{6, '6'}, {7, '6'}, {21, '9'}});
       s.image.fs_version = v(8, 0, 0);
     },
     -16, "Quilmo filLight or wiegand, date[2022, 6, 1], version must >= XX.8.0.1-r1-c5\n"},
    {"model D with 9 at 8.0.2 of 2022/5/1",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{6, '6'}, {7, '6'}, {21, '9'}});
       s.image.fs_version = v(8, 0, 2);
       // This date would be too old for 8.0.1, but the date is compared for that version only, so
       // 8.0.2 passes.
       s.image.fs_date = make_date(2022, 5, 1);
     },
     0, ""},
    {"not model D with 7",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{6, '6'}, {7, '6'}, {21, '7'}});
       s.image.fs_version = v(8, 0, 0);
     },
     0, ""},
    // Ethernet PHY.
    {"new PHY below 8.0.1",
     [](BoardAndImage& s) {
       s.board.phy_id = 0x937C;
       s.image.fs_version = v(8, 0, 0);
     },
     -16, kPhy},
    {"new PHY at 8.0.1",
     [](BoardAndImage& s) {
       s.board.phy_id = 0x937C;
       s.image.fs_version = v(8, 0, 1);
     },
     0, ""},
    {"other PHY below 8.0.1",
     [](BoardAndImage& s) {
       // One above the id the rule names, to show that the match is exact and not a range.
       s.board.phy_id = 0x937D;
       s.image.fs_version = v(8, 0, 0);
     },
     0, ""},
    {"PHY unreadable without /dev/mem",
     [](BoardAndImage& s) {
       // The board holds the refused id at a refused version, so acceptance shows that the id
       // never reached the gate. A PHY that cannot be read does not block an upgrade.
       s.board.phy_id = 0x937C;
       s.board.no_dev_mem = true;
       s.image.fs_version = v(8, 0, 0);
     },
     0, ""},
    {"PHY unreadable, MDIO never ready",
     [](BoardAndImage& s) {
       s.board.phy_id = 0x937C;
       // The access gives up without an id and the image is accepted. expect_outcome also checks
       // that the memory window was released on this path.
       s.mdio = Mdio::kNeverReady;
       s.image.fs_version = v(8, 0, 0);
     },
     0, ""},
    {"PHY unreadable, MDIO read never finishes",
     [](BoardAndImage& s) {
       s.board.phy_id = 0x937C;
       s.mdio = Mdio::kNeverFinishes;
       s.image.fs_version = v(8, 0, 0);
     },
     0, ""},
    // Model rule E.
    {"model E below 8.0.2",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{13, '7'}});
       s.image.fs_version = v(8, 0, 1);
     },
     -16, "DarnetV3B(wiper) version must >= XX.8.0.2 \n\n"},
    {"model E at 8.0.2",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{13, '7'}});
       s.image.fs_version = v(8, 0, 2);
     },
     0, ""},
    // The rules apply in their order.
    {"PHY rule before model E",
     [](BoardAndImage& s) {
       // Version 8.0.0 breaks both the PHY rule and the model E rule, so the message tells which
       // one ran first.
       s.board.chipinfo = code_with({{13, '7'}});
       s.board.phy_id = 0x937C;
       s.image.fs_version = v(8, 0, 0);
     },
     -16, kPhy},
    {"sensor rules before model rules",
     [](BoardAndImage& s) {
       s.board.chipinfo = code_with({{6, '6'}, {7, '1'}});
       s.files = {{"/tmp/sensor_type", "imx334\n"}};
       s.image.fs_version = v(7, 0, 77);
     },
     -16, kImx},
    {"DDR rule before sensor rules",
     [](BoardAndImage& s) {
       s.board.records.push_back(record("uboot", v(0, 5, 0), kOldDate));
       s.files = {{"/tmp/sensor_type", "imx334\n"}};
       // 7.0.77 meets the platform minimum but is too low for imx334. With the zero boot loader
       // date, the DDR and sensor rules would both refuse.
       s.image.fs_version = v(7, 0, 77);
       s.image.bld_date = 0;
     },
     -16, kDdr},
    {"AI rule before platform minimum",
     [](BoardAndImage& s) {
       s.image.ai_mask = 1u << 4;
       // 6.0.0 is also below the platform minimum. The two refusals differ in code as well as
       // text, -1 against -16, so callers can notice a change of order.
       s.image.fs_version = v(6, 0, 0);
     },
     -1, kAiFailed},
    {"date rule before AI rule",
     [](BoardAndImage& s) {
       s.image.ai_mask = 1u << 4;
       s.board.records[0] = record("fs1", v(8, 0, 2), make_date(2023, 1, 1));
     },
     -16, "The time of update_firmware[2022.6.1] < cur_firmware[2023.1.1]\n"},
    // The default code, taken when there is no code and no EEPROM, matches
    // no model rule: each would refuse 7.0.77.
    {"default code matches no model rule",
     [](BoardAndImage& s) {
       s.board.chipinfo.clear();
       s.board.no_eeprom = true;
       s.image.fs_version = v(7, 0, 77);
     },
     0, ""},
};

class GateTest : public gatetest::BoardTest {
 protected:
  // Builds the row's board and image and runs the gate on it.
  int run_gate(const BoardAndImage& s, char* message) {
    open_board(s.board);
    if (HasFatalFailure()) return 1;
    set_mdio(s.mdio);
    for (const auto& [path, content] : s.files) put_file(path, content);
    if (s.no_bank) put_file("/proc/cmdline", "console=ttyAMA0,115200 root=/dev/nfs rw\n");
    std::string path = put_image(s.image);
    if (s.no_image) remove_file(path);
    if (s.image_size != kImageHeaderSize)
      std::filesystem::resize_file(host_path(path), s.image_size);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ImageFile image;
    image_open(path.c_str(), &image);
    int result = check_img_compat(image, message);
    stdout_ = testing::internal::GetCapturedStdout();
    stderr_ = testing::internal::GetCapturedStderr();
    return result;
  }

  // Runs the gate on the row and checks the code, the message buffer, the
  // report and the release of the MDIO window.
  void expect_outcome(const BoardAndImage& s, int expected, const char* expected_message) {
    // The gate writes to the buffer only when it reports a reason. The zero fill is what makes the
    // buffer compare equal to "" for an accepted image.
    char message[kMessageBufferSize] = {};
    int result = run_gate(s, message);
    EXPECT_EQ(result, expected) << stdout_ << stderr_;
    EXPECT_STREQ(message, expected_message);
    if (expected != 0) {
      // The reason is shown with the system error after it.
      EXPECT_NE(stderr_.find(std::string(expected_message) + ": "), std::string::npos) << stderr_;
    } else {
      // The PHY is read on every accepted image, and the window released.
      EXPECT_TRUE(fault().was_opened("/dev/mem"));
    }
    // Checked for refusals too: both counts must be back at zero whether the gate stopped before
    // the PHY probe or ran through it.
    EXPECT_EQ(fault().open_mem, 0);
    EXPECT_EQ(fault().mapped, 0);
  }

  std::string stdout_;
  std::string stderr_;
};

TEST_F(GateTest, EveryRuleAtItsBoundary) {
  for (const GateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for every row, so that no edit carries over to the next one.
    BoardAndImage s = baseline();
    c.setup(s);
    expect_outcome(s, c.result, c.message);
  }
}

// Each AI type accepts an image that declares its own bit and refuses one
// that declares every bit but its own.
TEST_F(GateTest, EachAiTypeAcceptsItsOwnBitOnly) {
  for (const AiCode& a : kAiCodes) {
    // The shift is done in 64 bits so that ~bit sets the upper half of the mask as well. For type
    // 4 the second run declares every bit except 1 << 4.
    const uint64_t bit = uint64_t{1} << a.type;
    for (bool declared : {true, false}) {
      SCOPED_TRACE(std::string("AI type ") + std::to_string(a.type) + " of code " + a.c19 + "/" +
                   a.pair + (declared ? " declared" : " not declared"));
      BoardAndImage s = baseline();
      s.board.chipinfo = ai_code(a.c19, a.pair);
      s.image.ai_mask = declared ? bit : ~bit;
      expect_outcome(s, declared ? 0 : -1, declared ? "" : kAiFailed);
    }
  }
}

TEST_F(GateTest, DebugMarkerSkipsTheTableAndTheRunningBank) {
  for (const char* marker : {"/tmp/updbg", "/mnt/nand2/updbg"}) {
    SCOPED_TRACE(marker);
    BoardAndImage s = baseline();
    s.files = {{marker, ""}};
    char message[kMessageBufferSize] = {};
    ASSERT_EQ(run_gate(s, message), 0);
    // The running bank is found through the kernel command line, so an unopened /proc/cmdline
    // shows that the whole date step was skipped and not merely its verdict ignored.
    EXPECT_FALSE(fault().was_opened("/proc/cmdline"));
  }
  // The counterpart without a marker: it shows that the file is opened in a normal run, without
  // which the check above would prove nothing.
  BoardAndImage s = baseline();
  char message[kMessageBufferSize] = {};
  ASSERT_EQ(run_gate(s, message), 0);
  EXPECT_TRUE(fault().was_opened("/proc/cmdline"));
}

TEST_F(GateTest, PrintsTheImageFactsAndTheCode) {
  BoardAndImage s = baseline();
  s.image.fs_version = make_version(1, 8, 3, 4);
  s.image.fs_date = make_date(2022, 7, 9);
  // Bit 6 suits the 2A code, and bit 63 makes the printed value negative: -9223372036854775808 +
  // 64 is -9223372036854775744.
  s.image.ai_mask = 0x8000000000000040u;
  s.board.chipinfo = ai_code('0', "2A");
  char message[kMessageBufferSize] = {};
  ASSERT_EQ(run_gate(s, message), 0) << stdout_;
  std::string code = ai_code('0', "2A");
  // rfind with position 0 matches only at the start, so this fixes the order of the first lines
  // and leaves later output free.
  EXPECT_EQ(stdout_.rfind("==date:2022, 7, 9==\nversion = 1.8.3.4\n\n$$$$$$ product=" + code +
                              " \n\n====ai_upfw_val=-9223372036854775744======\n",
                          0),
            0u)
      << stdout_;
}

TEST_F(GateTest, StoresTheCorrectedCodeAndTheEepromCode) {
  BoardAndImage s = baseline();
  // Pair 20 is corrected to 1C, which is type 1, so the mask below declares bit 1. Position 19
  // keeps its '4' in the stored code.
  s.board.chipinfo = ai_code('4', "20");
  s.image.ai_mask = 1u << 1;
  char message[kMessageBufferSize] = {};
  ASSERT_EQ(run_gate(s, message), 0);
  // The environment is read again before the comparison, so the check is on what the gate stored.
  reload_environment();
  EXPECT_STREQ(env_get("chipinfo"), ai_code('4', "1C").c_str());

  // No stored code: the EEPROM's is read and kept, then corrected.
  s = baseline();
  s.board.chipinfo.clear();
  // Two steps in one run: the EEPROM code is taken because none is stored, then its pair 30
  // becomes 1B. That makes type 2, the bit the mask declares.
  s.board.eeprom = ai_code('4', "30");
  s.image.ai_mask = 1u << 2;
  ASSERT_EQ(run_gate(s, message), 0);
  reload_environment();
  EXPECT_STREQ(env_get("chipinfo"), ai_code('4', "1B").c_str());
}

TEST_F(GateTest, UnkeptEepromCodeRunsTheRulesWithAnEmptyCode) {
  BoardAndImage s = baseline();
  s.board.chipinfo.clear();
  s.board.eeprom = code_with({{13, '7'}});  // model E, were it kept
  s.image.fs_version = v(8, 0, 1);
  open_board(s.board);
  ASSERT_FALSE(HasFatalFailure());
  fault().fail_write = testsupport::kEnvDevices;
  std::string path = put_image(s.image);
  char message[kMessageBufferSize] = {};
  testing::internal::CaptureStdout();
  ImageFile image;
  image_open(path.c_str(), &image);
  int result = check_img_compat(image, message);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(message, "");
  EXPECT_NE(out.find("$$$$$$ product= \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("====update=chipinfo="), std::string::npos) << out;
  fault().fail_write.clear();
  reload_environment();
  EXPECT_EQ(env_get("chipinfo"), nullptr);
}

}  // namespace
