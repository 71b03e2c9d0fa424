/*
 * Opens a simulated board stored in a directory and installs it as the process's platform. open()
 * puts a FaultPlatform over the board and installs that one; reopen() rebuilds both on the same
 * directory, so only what is stored there carries over. SimBoardTest gives each created board a
 * newly numbered directory.
 */
#include "tests/support/sim_board.h"

#include <fcntl.h>

#include "env/env.h"
#include "sim/root_files.h"
#include "sim/sim_platform.h"

namespace testsupport {

SimBoard::SimBoard(const std::string& dir) : dir_(dir) { open(); }

SimBoard::SimBoard(const std::string& dir, const sim::BoardOptions& options) : dir_(dir) {
  EXPECT_EQ(sim::create_board(dir_, options), 0) << dir_;
  open();
}

void SimBoard::open() {
  board_ = sim::make_board_platform(dir_);
  ASSERT_NE(board_, nullptr) << dir_;
  fault_ = std::make_unique<FaultPlatform>(board_.get());
  installed_.emplace(fault_.get());
}

// The order matters: env_release() runs while the platform is still installed, and the fault layer
// goes before the board it points to. A second call does nothing.
void SimBoard::close() {
  if (!installed_) return;
  env_release();
  installed_.reset();
  fault_.reset();
  board_.reset();
}

void SimBoard::reopen() {
  close();
  open();
}

std::string SimBoard::host_path(const std::string& system_path) {
  std::string out;
  EXPECT_EQ(sim::resolve_root_path(dir_ + "/root", system_path.c_str(), &out), 0) << system_path;
  return out;
}

void SimBoard::put_file(const std::string& system_path, const std::string& content) {
  std::string path = host_path(system_path);
  make_dirs(path.substr(0, path.rfind('/')));
  write_file(path, content);
}

// Reads from board_ directly, beneath the fault layer. If opening fails, the result is all zero
// bytes.
std::string SimBoard::read_device(const char* device, uint32_t offset, uint32_t length) {
  std::string out(length, '\0');
  int fd = board_->open(device, O_RDONLY, 0);
  EXPECT_GE(fd, 0) << device;
  if (fd < 0) return out;
  EXPECT_EQ(board_->pread(fd, &out[0], length, offset), static_cast<ssize_t>(length)) << device;
  board_->close(fd);
  return out;
}

void SimBoardTest::create_board(const sim::BoardOptions& options) {
  close_board();
  board_dir_ = dir_ / ("board" + std::to_string(++boards_));
  board_.emplace(board_dir_, options);
}

void SimBoardTest::reopen_board() {
  close_board();
  board_.emplace(board_dir_);
}

}  // namespace testsupport
