// The security floor on simulated boards that hold a key: upctl commit
// raises it to the epoch of the bank it commits, and from then on a validly
// signed image of a lower epoch is refused (-55) whatever its date and
// whatever debug marker is there, -S does not switch to a bank below it,
// and an image at the floor installs. Without keys nothing of it is read or
// stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "image/signature.h"
#include "tests/upgrade_board.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;
using upgrade_test::Board;
using upgrade_test::expected_log;
using upgrade_test::ImageSpec;
using upgrade_test::pack;
using upgrade_test::ProcessResult;
using upgrade_test::Release;

ProcessResult upctl(const Board& board, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {upgrade_test::tool("upctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return upgrade_test::run(argv, {"UPDATE_BOARD=" + board.dir()});
}

// The flash bytes of both environment copies (the second and third MiB).
std::string environment_flash(const Board& board) {
  const std::string data = read_file(board.dir() + "/nand.bin");
  return data.size() >= (2u << 20) ? data.substr(1u << 20, 1u << 20) : data;
}

class SecurityFloorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(upgrade_test::run({upgrade_test::tool("mkupfw"), "--keygen", keys_ / "a"}).status, 0);
  }
  ImageSpec spec(const std::string& tag, const std::string& version, const std::string& date,
                 const std::string& epoch, bool sign = true) const {
    ImageSpec s;
    s.tag = tag;
    s.version = version;
    s.date = date;
    if (sign) s.sign_key = keys_ / "a.key";
    s.epoch = epoch;
    return s;
  }
  // A board with the key that installed an epoch-5 release in bank 2,
  // booted it and committed it: the floor is 5, bank 1 holds no epoch.
  void raise_floor_to_5(Board& board) {
    const Release e5 = pack(board, spec("E5", "45.7.0.81", "2024/5/10", "5"));
    ProcessResult r = board.update({"-u", e5.image});
    ASSERT_EQ(r.status, 0) << r.err;
    auto env = board.env();
    EXPECT_EQ(env["upfw_epoch2"], "5");
    EXPECT_EQ(env.count("upfw_epoch1"), 0u);
    EXPECT_EQ(env.count("upfw_floor"), 0u) << "only a commit raises the floor";
    ASSERT_EQ(board.boot().kernel_bank, 2);
    ProcessResult commit = upctl(board, {"commit"});
    ASSERT_EQ(commit.status, 0) << commit.err;
    EXPECT_EQ(commit.out, "committed bank 2: the security floor rises to 5\n");
    ASSERT_EQ(board.env()["upfw_floor"], "5");
  }
  testsupport::TempDir keys_;
};

TEST_F(SecurityFloorTest, AfterACommitRaisesTheFloorAnOlderEpochIsRefused) {
  const std::string below = "Security epoch 4 of the image is below the floor 5\n";
  struct Case {
    const char* what;
    const char* action;
    bool debug_marker;  // root's /tmp/updbg, which lifts the date rule
  };
  const Case cases[] = {
      {"-u of a newer epoch-4 release", "-u", false},
      {"-u of it with /tmp/updbg", "-u", true},
      {"-a of it", "-a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board({"--key", keys_ / "a.pub"});
    raise_floor_to_5(board);
    if (HasFatalFailure()) return;
    const Release e4 = pack(board, spec("E4", "45.7.0.82", "2024/6/1", "4"));
    if (c.debug_marker) {
      write_file(board.root("/tmp/updbg"), "");
      ASSERT_EQ(chmod(board.root("/tmp/updbg").c_str(), 0644), 0);
    }
    const std::string flash = environment_flash(board);
    ProcessResult r = board.update({c.action, e4.image});
    EXPECT_EQ(r.status, kBelowFloor & 0xFF) << r.err;
    EXPECT_EQ(r.status, 201);
    EXPECT_NE(r.out.find("Signature of " + e4.image + " verified"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, below);
    EXPECT_EQ(r.out.find("==date:"), std::string::npos) << "the gate ran";
    EXPECT_EQ(board.log(), expected_log(kBelowFloor, below));
    EXPECT_EQ(environment_flash(board), flash);
    EXPECT_EQ(board.boot_preview().kernel_bank, 2);

    ProcessResult check = upctl(board, {"check", "--json", e4.image});
    EXPECT_EQ(check.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(check.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << check.out;
    EXPECT_EQ(doc["verdict"]["code"], kBelowFloor);
    EXPECT_EQ(doc["failed_step"], "floor");
    EXPECT_EQ(doc["signature"]["epoch"], 4);
    EXPECT_EQ(doc["signature"]["floor"], 5);
  }
}

TEST_F(SecurityFloorTest, TheFloorStopsASwitchToAnOlderBankAndLetsAnEqualEpochInstall) {
  Board board({"--key", keys_ / "a.pub"});
  raise_floor_to_5(board);
  if (HasFatalFailure()) return;

  ProcessResult status = upctl(board, {"status", "--json"});
  const nlohmann::json doc = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << status.out;
  EXPECT_EQ(doc["security"],
            nlohmann::json({{"enforced", true}, {"floor", 5}, {"epochs", {{"1", 0}, {"2", 5}}}}));
  EXPECT_NE(upctl(board, {"status"})
                .out.find("security     floor enforced: floor 5, bank 1 epoch 0, bank 2 epoch 5\n"),
            std::string::npos);

  // Bank 1 still holds the release from before epochs: no epoch, read as 0.
  auto env_before = board.env();
  ProcessResult s = board.update({"-S", "1"});
  EXPECT_EQ(s.status, 255);
  EXPECT_NE(s.err.find("Bank 1 holds security epoch 0, below the floor 5; bank 1 is not switched "
                       "to\n"),
            std::string::npos)
      << s.err;
  EXPECT_EQ(board.env(), env_before);
  // The bank at the floor is switched to as always.
  EXPECT_EQ(board.update({"-S", "2"}).status, 0);

  // An image at the floor installs in bank 1 and records its epoch there;
  // committing it leaves the floor where it is.
  const Release next = pack(board, spec("N5", "45.7.0.83", "2024/7/1", "5"));
  ProcessResult r = board.update({"-u", next.image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(board.env()["upfw_epoch1"], "5");
  ASSERT_EQ(board.boot().rootfs, next.rootfs_name);
  ProcessResult commit = upctl(board, {"commit", "--json"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_NE(commit.out.find("\"reason\": \"nothing to commit"), std::string::npos) << commit.out;
  EXPECT_EQ(board.env()["upfw_floor"], "5");
  // Now both banks are at the floor: either may be switched to.
  EXPECT_EQ(board.update({"-S", "2"}).status, 0);
}

TEST_F(SecurityFloorTest, TheFirstWriteRemovesTheEpochOfTheBankBeingRewritten) {
  Board board({"--key", keys_ / "a.pub"});
  const Release e3 = pack(board, spec("E3", "45.7.0.81", "2024/5/10", "3"));
  ASSERT_EQ(board.update({"-u", e3.image}).status, 0);
  ASSERT_EQ(board.env()["upfw_epoch2"], "3");
  // The other bank is being rewritten now; cut the power right after the
  // run's first store.
  ASSERT_EQ(board.update({"-S", "1"}).status, 0);
  ASSERT_EQ(board.boot().kernel_bank, 1);
  ProcessResult probe = board.update({"-D", "3"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  const uint64_t one_store = board.figures().mutations;
  const Release e4 = pack(board, spec("E4", "45.7.0.82", "2024/6/1", "4"));
  board.fault({"power-cut-after=" + std::to_string(one_store)});
  ProcessResult r = board.update({"-u", e4.image});
  EXPECT_FALSE(r.exited);
  board.fault({"clear"});
  auto env = board.env();
  EXPECT_EQ(env["upfw_writing"], "ker2 fs2");
  EXPECT_EQ(env.count("upfw_epoch2"), 0u);
}

TEST_F(SecurityFloorTest, WithoutKeysNothingOfTheFloorIsReadOrStored) {
  // Alike boards without keys, each with a floor and epochs stored (as a
  // board that once held keys keeps them): a signed epoch-4 image and the
  // same release unsigned leave the same environment, the floor and the
  // epochs as they were; -S and upctl commit ignore them.
  std::vector<std::map<std::string, std::string>> envs;
  for (bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    Board board({"--bootlimit", "2"});
    ASSERT_EQ(
        board
            .boardsim({"env", "set", board.dir(), "upfw_floor=9", "upfw_epoch1=1", "upfw_epoch2=3"})
            .status,
        0);
    const Release rel = pack(board, spec("R4", "45.7.0.81", "2024/5/10", "4", sign));
    ProcessResult r = board.update({"-u", rel.image});
    ASSERT_EQ(r.status, 0) << r.err;
    envs.push_back(board.env());
    EXPECT_EQ(envs.back()["upfw_floor"], "9");
    EXPECT_EQ(envs.back()["upfw_epoch1"], "1");
    EXPECT_EQ(envs.back()["upfw_epoch2"], "3");
    ASSERT_EQ(board.boot().kernel_bank, 2);
    ProcessResult commit = upctl(board, {"commit"});
    EXPECT_EQ(commit.out, "committed bank 2: the boot loader stops counting boots\n");
    EXPECT_EQ(board.env()["upfw_floor"], "9");
    EXPECT_EQ(board.update({"-S", "1"}).status, 0);
  }
  EXPECT_EQ(envs[1], envs[0]);
}

}  // namespace
