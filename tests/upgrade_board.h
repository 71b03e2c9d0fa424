// Shared pieces of the update engine's system tests: a simulated board
// driven through boardsim, releases packed with boardsim payload and mkupfw,
// and readers for what a run leaves behind (environment, log, commands).
#ifndef TESTS_UPGRADE_BOARD_H_
#define TESTS_UPGRADE_BOARD_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "report/upgrade_log.h"
#include "sim/board.h"
#include "tests/support/support.h"

namespace upgrade_test {

using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;

struct Record {
  bool present = false;
  std::string name;
  uint32_t version = 0;
  uint32_t size = 0;
  uint32_t date = 0;
};

inline Record parse_record(const std::string& text) {
  Record r;
  char name[64] = {0};
  unsigned version = 0, size = 0, date = 0;
  if (sscanf(text.c_str(), "name:%63s\tver:0x%8x\tsize:%u\tdate:0x%8x", name, &version, &size,
             &date) == 4) {
    r.present = true;
    r.name = name;
    r.version = version;
    r.size = size;
    r.date = date;
  }
  return r;
}

struct Boot {
  bool ok = false;
  int kernel_bank = 0;
  int root_bank = 0;
  std::string kernel;
  std::string rootfs;
  std::string text;
};

// Reads "booted bank N: kernel kerK \"NAME\", rootfs fsM \"NAME\"".
inline Boot parse_boot(const ProcessResult& r) {
  Boot b;
  b.text = r.out + r.err;
  if (!r.exited || r.status != 0) return b;
  size_t at = b.text.find("booted bank ");
  if (at == std::string::npos) return b;
  auto quoted = [&](const std::string& lead, int* bank, std::string* name) {
    size_t p = b.text.find(lead, at);
    if (p == std::string::npos || p + lead.size() + 2 >= b.text.size()) return false;
    p += lead.size();
    *bank = b.text[p] - '0';
    if (b.text.compare(p + 1, 2, " \"") != 0) return false;
    size_t end = b.text.find('"', p + 3);
    if (end == std::string::npos) return false;
    *name = b.text.substr(p + 3, end - p - 3);
    at = end;
    return true;
  };
  b.ok = quoted(": kernel ker", &b.kernel_bank, &b.kernel) &&
         quoted(", rootfs fs", &b.root_bank, &b.rootfs);
  return b;
}

// Copies a file keeping its holes (nand.bin is a sparse 128 MiB file).
inline void copy_sparse(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0) << from;
  struct stat st;
  ASSERT_EQ(fstat(in, &st), 0);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  ASSERT_GE(out, 0) << to;
  ASSERT_EQ(ftruncate(out, st.st_size), 0);
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (at < st.st_size) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    for (off_t pos = data; pos < hole;) {
      size_t n = static_cast<size_t>(std::min<off_t>(hole - pos, buffer.size()));
      ssize_t got = pread(in, buffer.data(), n, pos);
      ASSERT_GT(got, 0);
      ASSERT_EQ(pwrite(out, buffer.data(), static_cast<size_t>(got), pos), got);
      pos += got;
    }
    at = hole;
  }
  close(in);
  close(out);
}

inline void copy_board(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
    std::string target = to + "/" + std::filesystem::relative(entry.path(), from).string();
    if (entry.is_directory()) {
      std::filesystem::create_directories(target);
    } else if (entry.is_regular_file()) {
      copy_sparse(entry.path().string(), target);
    }
  }
}

class Board {
 public:
  explicit Board(const std::vector<std::string>& options = {}) : dir_(tmp_ / "board") {
    std::vector<std::string> argv = {tool("boardsim"), "create", dir_};
    argv.insert(argv.end(), options.begin(), options.end());
    ProcessResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A board made in-process, for layouts boardsim's options do not name.
  explicit Board(const sim::BoardOptions& options) : dir_(tmp_ / "board") {
    EXPECT_EQ(sim::create_board(dir_, options), 0);
  }
  const std::string& dir() const { return dir_; }
  sim::Figures figures() const {
    sim::Figures f;
    EXPECT_EQ(sim::last_run_figures(dir_, &f), 0);
    return f;
  }
  TempDir& tmp() { return tmp_; }
  std::string root(const std::string& path) const { return dir_ + "/root" + path; }

  ProcessResult update(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {tool("update")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {"UPDATE_BOARD=" + dir_});
  }
  ProcessResult boardsim(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {tool("boardsim")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  Boot boot() const { return parse_boot(boardsim({"boot", dir_})); }
  // What a boot would do now, on a copy: booting changes the board (the
  // running bank, /proc/cmdline).
  Boot boot_preview() {
    std::string copy = tmp_ / ("preview-" + std::to_string(previews_++));
    copy_board(dir_, copy);
    Boot b = parse_boot(boardsim({"boot", copy}));
    testsupport::remove_tree(copy);
    return b;
  }
  void fault(const std::vector<std::string>& specs) const {
    std::vector<std::string> args = {"fault", dir_};
    args.insert(args.end(), specs.begin(), specs.end());
    ProcessResult r = boardsim(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars;
    std::istringstream lines(boardsim({"env", dir_}).out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
  }
  Record record(const std::string& name) const {
    auto vars = env();
    auto it = vars.find(name);
    return it == vars.end() ? Record{} : parse_record(it->second);
  }
  std::string log() const { return read_file(root(kUpgradeLogPath)); }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(dir_ + "/commands.log"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(line);
    return out;
  }
  // Processor family of the running firmware (field a of the fs1 record).
  unsigned family() const { return record("fs1").version >> 24; }

 private:
  TempDir tmp_;
  std::string dir_;
  int previews_ = 0;
};

// The 512-byte upgrade log a run with `code` and `message` leaves.
inline std::string expected_log(int code, const std::string& message) {
  std::string block(256, '\0');
  std::string head = std::to_string(code) + "\n";
  block.replace(0, head.size(), head);
  std::string second = block;
  second.replace(0, message.size() + 1, message + std::string(1, '\0'));
  return block + second;
}

// What goes into one test image.
struct ImageSpec {
  std::string tag = "R2";         // release name in the payload headers
  std::string version;            // a.b.c.d of kernel and root file system
  uint32_t kernel_size = 300000;  // 0: no kernel payload
  uint32_t fs_size = 900000;      // 0: no root file system payload
  std::string fs_file;            // a root file system payload made elsewhere
  std::string bld_version;        // empty: no boot loader payload
  std::string bld2_version;
  std::string ai_version;  // empty: no AI payload
  std::string ai_data;     // the AI payload's bytes (empty: a filled blob)
  std::string ai_mask = "1";
  std::string cmd_data;  // the update command's bytes (empty: no command)
  std::string date;      // empty: today
  std::string sign_key;  // a PREFIX.key of mkupfw --keygen: the image is signed with it
  std::string epoch;     // the signature's security epoch (empty: mkupfw's default)
};

struct Release {
  std::string kernel_name;
  std::string rootfs_name;
  std::string image;       // the path the tool is given (inside the board's root)
  std::string host_image;  // the same file as the host sees it
  ImageHeader header{};
};

inline std::string version_text(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d);
}

// Packs a release into `root_dir`/dev/shm (a board's root): the tool reads
// it there as /dev/shm/upfw-TAG.bin. Payload files are made in `tmp`.
inline Release pack(const TempDir& tmp, const std::string& root_dir, const ImageSpec& spec) {
  Release rel;
  rel.kernel_name = "kernel " + spec.tag;
  rel.rootfs_name = "rootfs " + spec.tag;
  rel.image = "/dev/shm/upfw-" + spec.tag + ".bin";
  rel.host_image = root_dir + rel.image;
  testsupport::make_dirs(root_dir + "/dev/shm");
  std::vector<std::string> argv = {tool("mkupfw"), "-o", rel.host_image, "--ai-mask", spec.ai_mask};
  if (!spec.date.empty()) {
    argv.push_back("--date");
    argv.push_back(spec.date);
  }
  if (!spec.sign_key.empty()) {
    argv.push_back("--sign");
    argv.push_back(spec.sign_key);
    if (!spec.epoch.empty()) {
      argv.push_back("--epoch");
      argv.push_back(spec.epoch);
    }
  }
  // An image without a kernel or a root file system is packed on purpose.
  if (spec.kernel_size == 0 || (spec.fs_file.empty() && spec.fs_size == 0)) {
    argv.push_back("--force");
  }
  auto payload = [&](const std::string& file, const std::string& name, uint32_t size) {
    ProcessResult r = run(
        {tool("boardsim"), "payload", "-o", file, "--name", name, "--size", std::to_string(size)});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto blob = [&](const std::string& file, uint32_t size, char fill) {
    std::string data(size, fill);
    for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>(i / 97);
    testsupport::write_file(file, data);
  };
  if (spec.kernel_size != 0) {
    std::string f = tmp / ("ker-" + spec.tag);
    payload(f, rel.kernel_name, spec.kernel_size);
    argv.push_back("ker:" + spec.version + ":" + f);
  }
  if (!spec.fs_file.empty()) {
    argv.push_back("fs:" + spec.version + ":" + spec.fs_file);
  } else if (spec.fs_size != 0) {
    std::string f = tmp / ("fs-" + spec.tag);
    payload(f, rel.rootfs_name, spec.fs_size);
    argv.push_back("fs:" + spec.version + ":" + f);
  } else {
    argv.push_back("fs:" + spec.version);  // the version still names the release
  }
  if (!spec.bld_version.empty()) {
    std::string f = tmp / ("bld-" + spec.tag);
    payload(f, "boot loader " + spec.tag, 150000);
    argv.push_back("bld:" + spec.bld_version + ":" + f);
  }
  if (!spec.bld2_version.empty()) {
    std::string f = tmp / ("bld2-" + spec.tag);
    payload(f, "boot loader 2 " + spec.tag, 90000);
    argv.push_back("bld2:" + spec.bld2_version + ":" + f);
  }
  if (!spec.ai_version.empty()) {
    std::string f = tmp / ("ai-" + spec.tag);
    if (spec.ai_data.empty()) {
      blob(f, 400000, 'a');
    } else {
      testsupport::write_file(f, spec.ai_data);
    }
    argv.push_back("ai:" + spec.ai_version + ":" + f);
  }
  if (!spec.cmd_data.empty()) {
    std::string f = tmp / ("cmd-" + spec.tag);
    testsupport::write_file(f, spec.cmd_data);
    argv.push_back("cmd:" + spec.version + ":" + f);
  }
  ProcessResult r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string raw = read_file(rel.host_image);
  if (raw.size() >= kImageHeaderSize) {
    decode_image_header(reinterpret_cast<const unsigned char*>(raw.data()), &rel.header);
  }
  return rel;
}

inline Release pack(Board& board, const ImageSpec& spec) {
  return pack(board.tmp(), board.root(""), spec);
}

}  // namespace upgrade_test

#endif  // TESTS_UPGRADE_BOARD_H_
