// Whole runs on simulated boards in which the image file is changed while
// the run goes on, after its verification, as a second upload or another
// user's writable descriptor would change it: payloads forged to keep their
// CRC-32, a truncated file carrying the signed header, a different image.
// The board's rewrite-image fault writes the new bytes into the file the
// run holds open, at a point the run's mutations of the flash fix. In every
// case the run stops with the image's own code before a changed piece is
// used, nothing of the changed bytes reaches the flash or the extracted
// command, and the board boots the bank it ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "image/image_proof.h"
#include "sim/config.h"
#include "tests/upgrade_board.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;
using upgrade_test::Board;
using upgrade_test::expected_log;
using upgrade_test::ImageSpec;
using upgrade_test::pack;
using upgrade_test::ProcessResult;
using upgrade_test::Release;
using upgrade_test::TempDir;

constexpr const char* kCommand = "/dev/shm/update";
constexpr const char* kSecond = "/dev/shm/second.bin";

// Sets 4 bytes at `at` of `data` so that its CRC-32 becomes `target`: the
// CRC is affine in the data bits, so the 32 bits there are solved for over
// GF(2).
void forge_crc(std::string* data, size_t at, uint32_t target) {
  auto crc = [&] { return crc32(0, data->data(), data->size()); };
  for (size_t i = 0; i < 4; ++i) (*data)[at + i] = 0;
  const uint32_t base = crc();
  uint32_t column[32];
  for (int bit = 0; bit < 32; ++bit) {
    (*data)[at + bit / 8] = static_cast<char>(1 << (bit % 8));
    column[bit] = crc() ^ base;
    (*data)[at + bit / 8] = 0;
  }
  // Gaussian elimination: rows of the system are the CRC's bits.
  uint32_t want = target ^ base;
  uint32_t chosen = 0;
  uint32_t basis[32] = {};
  uint32_t combo[32] = {};
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t v = column[bit];
    uint32_t c = 1u << bit;
    for (int r = 31; r >= 0 && v != 0; --r) {
      if (((v >> r) & 1u) == 0) continue;
      if (basis[r] == 0) {
        basis[r] = v;
        combo[r] = c;
        v = 0;
        break;
      }
      v ^= basis[r];
      c ^= combo[r];
    }
  }
  for (int r = 31; r >= 0; --r) {
    if (((want >> r) & 1u) == 0) continue;
    ASSERT_NE(basis[r], 0u) << "the CRC cannot be forged here";
    want ^= basis[r];
    chosen ^= combo[r];
  }
  for (size_t i = 0; i < 4; ++i) (*data)[at + i] = static_cast<char>(chosen >> (8 * i));
  ASSERT_EQ(crc(), target);
}

// The image's bytes with the payload of `slot` replaced by `payload`'s
// first bytes, forged to keep the entry's CRC-32.
std::string with_forged(const std::string& image, const ImageHeader& header, int slot,
                        const std::string& payload) {
  const ImageEntry& e = header.entries[slot];
  std::string forged = payload.substr(0, e.size);
  forged.resize(e.size, '\x42');
  forge_crc(&forged, e.size / 2, e.crc32);
  std::string out = image;
  out.replace(e.offset, e.size, forged);
  return out;
}

// A partition's bytes on the board's chip, and the states of its pages
// (the chip's page map: 0 for an erased page).
std::string partition_bytes(const Board& board, const std::string& name, std::string* map) {
  sim::BoardConfig config;
  std::string error;
  EXPECT_EQ(sim::load_config(board.dir(), &config, &error), 0) << error;
  const int index = config.partition_index(name);
  EXPECT_GE(index, 0) << name;
  if (index < 0) return "";
  const sim::Partition& part = config.partitions[index];
  std::string chip = read_file(board.dir() + "/nand.bin");
  chip.resize(part.offset + part.size, '\0');
  std::string pages = read_file(board.dir() + "/nand.map");
  const uint32_t page = config.page_size;
  pages.resize((part.offset + part.size) / page, '\0');
  *map = pages.substr(part.offset / page, part.size / page);
  return chip.substr(part.offset, part.size);
}

std::string partition_state(const Board& board, const std::string& name) {
  std::string map;
  std::string bytes = partition_bytes(board, name, &map);
  return bytes + map;
}

bool partition_erased(const Board& board, const std::string& name) {
  std::string map;
  partition_bytes(board, name, &map);
  return map == std::string(map.size(), '\0');
}

struct Row {
  const char* what;
  bool keyed_only;  // without keys the case does not arise
  std::vector<std::string> action;
  std::vector<std::string> board_options;
  std::function<void(ImageSpec*)> shape;  // the release run
  // The bytes written into the file during the run, from the release and
  // its evil twin (the same layout, other contents).
  std::function<std::string(const Release& rel, const std::string& bytes, const std::string& evil)>
      second;
  bool truncate;
  std::vector<std::string> untouched;  // partitions that must keep their bytes
  std::string erased;                  // a partition that must be left erased
  bool bank_payload;                   // the idle bank was being written
  bool gate_stores;                    // the gate's own store is the change's moment (-a)
};

TEST(ImageChange, AnImageChangedAfterItsVerificationIsNeverUsed) {
  TempDir keys;
  ASSERT_EQ(upgrade_test::run({upgrade_test::tool("mkupfw"), "--keygen", keys / "k"}).status, 0);
  auto payload_of = [](const std::string& bytes, const ImageHeader& h, int slot) {
    return bytes.substr(h.entries[slot].offset, h.entries[slot].size);
  };
  const std::vector<Row> rows = {
      {"the root file system forged to keep its CRC, in place",
       false,
       {"-u"},
       {},
       nullptr,
       [&](const Release& rel, const std::string& bytes, const std::string& evil) {
         return with_forged(bytes, rel.header, kEntryFs, payload_of(evil, rel.header, kEntryFs));
       },
       false,
       {"ker1", "fs1"},
       "",
       true,
       false},
      {"the kernel and the root file system forged, in place",
       false,
       {"-u"},
       {},
       nullptr,
       [&](const Release& rel, const std::string& bytes, const std::string& evil) {
         std::string out =
             with_forged(bytes, rel.header, kEntryKer, payload_of(evil, rel.header, kEntryKer));
         return with_forged(out, rel.header, kEntryFs, payload_of(evil, rel.header, kEntryFs));
       },
       false,
       {"ker1", "fs1"},
       "",
       true,
       false},
      {"a second upload with truncation: the signed header and forged payloads",
       false,
       {"-u"},
       {},
       nullptr,
       [&](const Release& rel, const std::string& bytes, const std::string& evil) {
         std::string out =
             with_forged(bytes, rel.header, kEntryKer, payload_of(evil, rel.header, kEntryKer));
         out = with_forged(out, rel.header, kEntryFs, payload_of(evil, rel.header, kEntryFs));
         return out.substr(0,
                           rel.header.entries[kEntryFs].offset + rel.header.entries[kEntryFs].size);
       },
       true,
       {"ker1", "fs1"},
       "",
       true,
       false},
      {"a second upload of a different unsigned image",
       false,
       {"-u"},
       {},
       nullptr,
       [&](const Release&, const std::string&, const std::string& evil) {
         return evil.substr(0, evil.size() / 2);
       },
       true,
       {"ker1", "fs1"},
       "",
       true,
       false},
      {"another user's descriptor kept from before the file was made root's",
       false,
       {"-u"},
       {},
       nullptr,
       [&](const Release& rel, const std::string& bytes, const std::string& evil) {
         return with_forged(bytes, rel.header, kEntryKer, payload_of(evil, rel.header, kEntryKer));
       },
       false,
       {"ker1", "fs1"},
       "",
       true,
       false},
      {"the boot loader's payload",
       false,
       {"-u"},
       {},
       [](ImageSpec* s) { s->bld_version = "boot loader"; },
       [&](const Release& rel, const std::string& bytes, const std::string&) {
         std::string other = payload_of(bytes, rel.header, kEntryBld);
         other.replace(1000, 12, "boot loader!");
         return with_forged(bytes, rel.header, kEntryBld, other);
       },
       false,
       {"uboot", "ker1", "fs1"},
       "",
       false,
       false},
      {"the AI payload",
       false,
       {"-u"},
       {},
       [](ImageSpec* s) {
         s->ai_version = s->version;
         s->ai_data = std::string(3 * kPieceSize + 100, 'a');
       },
       [&](const Release& rel, const std::string& bytes, const std::string&) {
         std::string out = bytes;
         out[rel.header.entries[kEntryAi].offset + 2 * kPieceSize + 3] = 'E';
         return out;
       },
       false,
       {"ker1", "fs1"},
       "ai",
       false,
       false},
      // The gate stores chipinfo for the AI library the board has: that
      // write comes after the verification and before the extraction.
      {"the update command, during -a",
       true,
       {"-a"},
       {"--ai-lib", "libmegface.so"},
       [](ImageSpec* s) {
         s->cmd_data = "#!/bin/sh\necho release\n" + std::string(kPieceSize, '#');
         s->ai_mask = "64";
       },
       [&](const Release& rel, const std::string& bytes, const std::string&) {
         std::string out = bytes;
         out.replace(rel.header.entries[kEntryCmd].offset, 20, "#!/bin/sh\nrm -rf / #");
         return out;
       },
       false,
       {"ker1", "fs1", "ker2", "fs2"},
       "",
       false,
       true},
  };
  for (bool keyed : {true, false}) {
    for (const Row& row : rows) {
      if (row.keyed_only && !keyed) continue;
      SCOPED_TRACE(std::string(row.what) + (keyed ? ", with a key" : ", without keys"));
      std::vector<std::string> options = row.board_options;
      if (keyed) {
        options.push_back("--key");
        options.push_back(keys / "k.pub");
      }
      Board board(options);
      ImageSpec spec;
      spec.tag = "R2";
      spec.version = "45.7.0.81";
      spec.date = "2024/5/10";
      if (keyed) spec.sign_key = keys / "k.key";
      if (row.shape) row.shape(&spec);
      if (!spec.bld_version.empty()) {
        // Newer, of the running boot loader's memory variant: it is written.
        const upgrade_test::Record uboot = board.record("uboot");
        spec.bld_version =
            upgrade_test::version_text(uboot.version >> 24, 9, (uboot.version >> 8) & 0xFF, 200);
      }
      const Release rel = pack(board, spec);
      ImageSpec evil_spec = spec;
      evil_spec.tag = "EVIL";
      evil_spec.sign_key.clear();
      const Release evil = pack(board, evil_spec);
      const std::string bytes = read_file(rel.host_image);
      const std::string evil_bytes = read_file(evil.host_image);
      write_file(board.root(kSecond), row.second(rel, bytes, evil_bytes));
      if (row.what == std::string("another user's descriptor kept from before the file was made "
                                  "root's")) {
        // The file was another user's until the operator made it root's.
        ASSERT_EQ(chown(rel.host_image.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(rel.host_image.c_str(), 0644), 0);
      }
      if (!row.gate_stores) {
        // A first run has the gate store what it stores once (chipinfo), so
        // that the upgrade's first write to the flash is its marker, after
        // the verification, whether that is the signature's or the CRCs'.
        ASSERT_EQ(board.update({"-a", rel.image}).status, 0);
      }
      write_file(board.root(kCommand), "planted");
      std::map<std::string, std::string> before;
      for (const char* p : {"uboot", "ker1", "fs1", "ker2", "fs2", "ai"})
        before[p] = partition_state(board, p);
      board.fault({std::string("rewrite-image=0:") + kSecond + (row.truncate ? ":trunc" : "")});

      std::vector<std::string> args = row.action;
      args.push_back(rel.image);
      ProcessResult r = board.update(args);
      board.fault({"clear"});
      EXPECT_EQ(read_file(rel.host_image), read_file(board.root(kSecond)))
          << "the fault did not change the image";
      EXPECT_EQ(r.status, 202) << r.out << r.err;
      EXPECT_NE(r.err.find(kImageChangedLine), std::string::npos) << r.err;
      if (row.action[0] == "-u") {
        EXPECT_EQ(board.log(), expected_log(kImageChanged, "image changed, update stopped!\n"));
      } else {
        EXPECT_EQ(board.log(), expected_log(kImageChanged, kImageChangedLine));
        EXPECT_FALSE(file_exists(board.root(kCommand)));
      }
      for (const std::string& p : row.untouched) {
        EXPECT_TRUE(partition_state(board, p) == before[p]) << p << " changed";
      }
      if (!row.erased.empty()) {
        EXPECT_TRUE(partition_erased(board, row.erased));
      }
      // Nothing of the evil twin reached the chip.
      const std::string chip = read_file(board.dir() + "/nand.bin");
      EXPECT_EQ(chip.find(evil.kernel_name), std::string::npos);
      EXPECT_EQ(chip.find(evil.rootfs_name), std::string::npos);
      upgrade_test::Boot boot = board.boot();
      EXPECT_TRUE(boot.ok) << boot.text;
      EXPECT_EQ(boot.kernel_bank, 1);
      EXPECT_EQ(boot.root_bank, 1);
      if (row.bank_payload) {
        ProcessResult s = board.update({"-S", "2"});
        EXPECT_EQ(s.status, 255) << s.err;
        EXPECT_EQ(board.boot().kernel_bank, 1);
      }
    }
  }
}

// The image unchanged, with the fault armed on another file's bytes that
// equal the image's: the same release installs and boots the new bank.
TEST(ImageChange, TheSameBytesWrittenAgainInstallAsBefore) {
  Board board;
  ImageSpec spec;
  spec.tag = "R2";
  spec.version = "45.7.0.81";
  spec.date = "2024/5/10";
  const Release rel = pack(board, spec);
  write_file(board.root(kSecond), read_file(rel.host_image));
  board.fault({std::string("rewrite-image=3:") + kSecond});
  ProcessResult r = board.update({"-u", rel.image});
  EXPECT_EQ(r.status, 0) << r.err;
  upgrade_test::Boot boot = board.boot();
  EXPECT_EQ(boot.kernel_bank, 2);
  EXPECT_EQ(boot.rootfs, rel.rootfs_name);
}

// A FIFO at the image path, with no writer: every action that reads the
// image returns at once with the open's failure, and leaves the lock free.
TEST(ImageChange, AFifoAtTheImagePathIsRefusedAtOnce) {
  TempDir keys;
  ASSERT_EQ(upgrade_test::run({upgrade_test::tool("mkupfw"), "--keygen", keys / "k"}).status, 0);
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "with a key" : "without keys");
    Board board(keyed ? std::vector<std::string>{"--key", keys / "k.pub"}
                      : std::vector<std::string>{});
    testsupport::make_dirs(board.root("/dev/shm"));
    ASSERT_EQ(mkfifo(board.root("/dev/shm/fifo.bin").c_str(), 0600), 0);
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string err;
    } cases[] = {
        {{"-u", "/dev/shm/fifo.bin"}, 255, "open output imager\n: Invalid argument\n"},
        {{"-a", "/dev/shm/fifo.bin"}, 255, "open output imager\n: Invalid argument\n"},
        {{"-l", "/dev/shm/fifo.bin"}, 255, "open output imager: Invalid argument\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0]);
      ProcessResult r = board.update(c.args);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    std::vector<std::string> check = {upgrade_test::tool("upctl"), "check", "--json",
                                      "/dev/shm/fifo.bin"};
    ProcessResult r = upgrade_test::run(check, {"UPDATE_BOARD=" + board.dir()});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("open output imager"), std::string::npos) << r.out;
    // Nothing holds the environment: a setting goes through.
    EXPECT_EQ(board.update({"--delay", "3"}).status, 0);
  }
}

}  // namespace
