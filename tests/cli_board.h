// Test support for the command line's system tests: a simulated board in a
// temporary directory and runs of update on it.
#ifndef TESTS_CLI_BOARD_H_
#define TESTS_CLI_BOARD_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/support.h"

namespace clitest {

// The help listing, written out here by hand.
inline const std::string& usage() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text =
      "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n"
      "   --help\tdisplay this help and exit\n"
      "-v --version\toutput version information and exit\n"
      "   --show\tShow Quendal uboot information \n"
      "-u --upfw\tUpdate Quendal upgrade images\n"
      "-a --analysis\tAnalysis Quendal upgrade images\n"
      "-l --list\tList upgrade image information\n"
      "-S --system [id]\tSwitch Quendal System\n"
      "-N --sn [sn]\tUpdate Quendal uboot SN \n"
      "-C --cmdline [str]\tUpdate Quendal uboot cmdline \n"
      "   --bootargs [str]\tUpdate Quendal uboot bootargs \n"
      "   --bootcmd [str]\tUpdate Quendal uboot bootcmd \n"
      "-D --delay [digit]\tUpdate Quendal uboot bootdelay \n"
      "   --auto_boot [digit]\tUpdate Quendal uboot load linux from nandflash or no \n"
      "   --auto_dl [digit]\tUpdate Quendal uboot load linux from network or no \n"
      "   --pri_addr [hex]\tUpdate Quendal uboot pri_addr \n"
      "   --pri_file [str]\tUpdate Quendal updated file name(32bytes) \n"
      "   --serverip [ip]\tUpdate Quendal uboot tftpd server ip \n"
      "-E --eth0_mac [MAC]\tUpdate Quendal uboot eth0 MAC \n"
      "   --eth0_ip [ip]\tUpdate Quendal uboot eth0 lan ip \n"
      "   --eth0_mask [ip]\tUpdate Quendal uboot eth0 lan mask \n"
      "   --eth0_gw [ip]\tUpdate Quendal uboot eth0 lan gw \n"
      "-W --wifi0_mac [MAC]\tUpdate Quendal uboot wifi0 MAC \n"
      "   --wifi0_ip [ip]\tUpdate Quendal uboot wifi0 ip \n"
      "   --wifi0_mask [ip]\tUpdate Quendal uboot wifi0 mask\n"
      "   --wifi0_gw [ip]\tUpdate Quendal uboot wifi0 gw \n"
      "\n";
  return text;
}

// The board's state lives in files under `path_`, not in this object. Each update() is a separate
// process pointed there by UPDATE_BOARD, and the readers open the files afresh on every call, so
// they show what the last run left.
class Board {
 public:
  // A constructor cannot use ASSERT_EQ, which returns from the function, so after a failed
  // creation the test is marked failed but goes on.
  explicit Board(const sim::BoardOptions& options = {}) : path_(dir_ / "board") {
    EXPECT_EQ(sim::create_board(path_, options), 0);
  }
  const std::string& path() const { return path_; }
  // A host path inside the board's root file system.
  std::string root(const std::string& system_path) const { return path_ + "/root" + system_path; }
  // These paths lie beside the board's folder, so input files placed here do not become part of
  // the board.
  std::string scratch(const std::string& name) const { return dir_ / name; }

  // `args` leaves out the program's name: {"-a", "-l"} runs "update -a -l". The exit status is
  // left for the caller to check.
  testsupport::ProcessResult update(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {testsupport::tool("update")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, {"UPDATE_BOARD=" + path_});
  }
  // The environment as the boot loader would read it.
  std::vector<std::pair<std::string, std::string>> env() const {
    sim::BootEnvironment boot;
    std::string error;
    // On failure the test is marked failed and whatever `boot` holds is still returned.
    EXPECT_EQ(sim::read_boot_environment(path_, &boot, &error), 0) << error;
    return boot.variables;
  }
  // The marker tells a variable that is missing from one that is set but empty. Every call reads
  // the environment again; if a name occurs twice, the first value is returned.
  std::string var(const std::string& name) const {
    for (const auto& [n, v] : env())
      if (n == name) return v;
    return "<unset>";
  }
  std::string commands() const { return testsupport::read_file(path_ + "/commands.log"); }

 private:
  // Must stay declared before `path_`: members are initialised in declaration order, and `path_`
  // is built from this one.
  testsupport::TempDir dir_;
  std::string path_;
};

}  // namespace clitest

#endif  // TESTS_CLI_BOARD_H_
