// A simulated board installed as the process's platform behind a
// FaultPlatform, and a fixture that creates boards one after another.
#ifndef TESTS_SUPPORT_SIM_BOARD_H_
#define TESTS_SUPPORT_SIM_BOARD_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/platform.h"
#include "sim/board.h"
#include "tests/support/fault_platform.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace testsupport {

// The devices that hold the two copies of the board's environment.
inline const std::set<std::string> kEnvDevices = {"/dev/mtd1", "/dev/mtd2"};

// The board in a directory, open for the life of the object. On closing, the
// environment the code under test loaded from it is released while the board
// is still installed, and the platform installed before is put back.
class SimBoard {
 public:
  // Opens the board that sim::create_board made in `dir`.
  explicit SimBoard(const std::string& dir);
  // Creates a board in `dir` (which may exist, empty) and opens it.
  SimBoard(const std::string& dir, const sim::BoardOptions& options);
  ~SimBoard() { close(); }
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Opens the board again: a fresh run, with fresh faults and records.
  void reopen();

  const std::string& dir() const { return dir_; }
  FaultPlatform& fault() { return *fault_; }
  // The board itself, without the faults.
  platform::Platform& platform() { return *board_; }

  // Where the board keeps the file it serves at an absolute system path.
  std::string host_path(const std::string& system_path);
  // Writes a file served at a system path, creating its directories.
  void put_file(const std::string& system_path, const std::string& content);
  // Reads `length` bytes of a device through the board, without faults.
  std::string read_device(const char* device, uint32_t offset, uint32_t length);

 private:
  void open();
  void close();

  std::string dir_;
  std::unique_ptr<platform::Platform> board_;
  std::unique_ptr<FaultPlatform> fault_;
  std::optional<ScopedPlatform> installed_;
};

// A fixture whose tests open boards one after another, each created fresh
// in the fixture's directory; the open one is closed at the end of the test.
class SimBoardTest : public testing::Test {
 protected:
  void TearDown() override { close_board(); }

  // Closes the open board, creates a fresh one and opens it.
  void create_board(const sim::BoardOptions& options);
  // Opens the latest board again (after close_board): a fresh run.
  void reopen_board();
  void close_board() { board_.reset(); }

  SimBoard& board() { return *board_; }
  // The latest board's directory.
  const std::string& board_dir() const { return board_dir_; }

  TempDir dir_;

 private:
  std::string board_dir_;
  int boards_ = 0;
  std::optional<SimBoard> board_;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SIM_BOARD_H_
