// upctl while another run holds the environment's lock: check refuses at
// once, status answers without waiting, and an update run started then
// waits for the holder and does what a check after the release predicts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/result_codes.h"
#include "tests/ctl_board.h"

namespace ctl_test {
namespace {

// Whether the kernel lists process `pid` as waiting for a file lock.
bool waits_for_lock(pid_t pid) {
  const std::string locks = read_file("/proc/locks");
  std::string owner(1, ' ');
  owner.append(std::to_string(pid));
  owner.push_back(' ');
  size_t at = 0;
  while ((at = locks.find("-> FLOCK", at)) != std::string::npos) {
    size_t end = locks.find('\n', at);
    if (locks.substr(at, end - at).find(owner) != std::string::npos) return true;
    at = end;
  }
  return false;
}

// Waits until `text` is in the child's standard output, or the child ends,
// or the deadline passes; true in the first case.
bool wait_for_output(const Child& child, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(child.out_path).find(text) != std::string::npos) return true;
    if (has_ended(child)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the child blocks on a file lock (true), or ends, or the
// deadline passes.
bool wait_until_blocked(const Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waits_for_lock(child.pid)) return true;
    if (has_ended(child)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until `text` is in the child's standard error, or the child ends,
// or the deadline passes; true in the first case.
bool wait_for_error(const Child& child, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(child.err_path).find(text) != std::string::npos) return true;
    if (has_ended(child)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CtlLock, AWaitingRunSaysSoOnceAndGoesOnWhenTheHolderLetsGo) {
  const std::string waiting = "Waiting for /dev/mtd1: another run holds the environment lock\n";
  Board board;
  ProcessResult alone = update(board, {"-v"});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.err.find("Waiting for"), std::string::npos) << alone.err;

  Child holder = spawn({tool("env_store_tool"), "--pause", "set", "held", "1"}, board.dir(),
                       board.tmp().path());
  ASSERT_TRUE(wait_for_output(holder, "loaded\n")) << read_file(holder.err_path);
  Child run = spawn({tool("update"), "-v"}, board.dir(), board.tmp().path());
  EXPECT_TRUE(wait_for_error(run, waiting)) << read_file(run.err_path);
  // Said while it waits, not after.
  EXPECT_TRUE(wait_until_blocked(run)) << read_file(run.err_path);
  EXPECT_EQ(read_file(run.out_path), "");
  ASSERT_EQ(write(holder.in, "\n", 1), 1);
  EXPECT_EQ(finish(&holder).status, 0);
  ProcessResult r = finish(&run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occurrences(r.err, "Waiting for"), 1u) << r.err;
  EXPECT_EQ(r.out, alone.out);
  EXPECT_EQ(board.env()["held"], "1");
}

TEST(CtlLock, CheckRefusesStatusAnswersAndTheRunWaitsForTheHolder) {
  // The holder fills the environment before it lets go, so that the kernel
  // record of this image (one digit longer than the one stored) no longer
  // fits: a run that loaded before the release would succeed, one that
  // waited fails with the record's store.
  Board board({"--chipinfo", sim::kDefaultEepromCode});
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.kernel_size = 1100000;
  Release rel = pack(board, spec);
  ProcessResult free_check = upctl(board, {"check", "--json", rel.image});
  EXPECT_EQ(parse_document(free_check, "check")["verdict"]["code"], Json(0)) << free_check.err;
  const std::vector<std::string> fill = filling_commands(board);
  ASSERT_FALSE(fill.empty());
  // The board as the holder will leave it, for the check after the release.
  const std::string twin = board.tmp() / "twin";
  upgrade_test::copy_board(board.dir(), twin);

  std::vector<std::string> holder_argv = {tool("env_store_tool"), "--pause"};
  holder_argv.insert(holder_argv.end(), fill.begin(), fill.end());
  Child holder = spawn(holder_argv, board.dir(), board.tmp().path());
  ASSERT_TRUE(wait_for_output(holder, "loaded\n")) << read_file(holder.err_path);
  const Snapshot held = snapshot(board);

  bool timed_out = false;
  ProcessResult check = upctl(board, {"check", "--json", rel.image}, kDeadlineSeconds, &timed_out);
  EXPECT_FALSE(timed_out) << "check waited for the lock";
  // Cannot tell now: neither "would succeed" nor "would fail".
  EXPECT_EQ(check.status, 4) << check.err;
  Json doc = parse_document(check, "check");
  expect_verdict(doc);
  EXPECT_EQ(doc.value("locked", Json()), Json(true));
  EXPECT_EQ(doc["verdict"]["ok"], Json(false));
  EXPECT_TRUE(doc["verdict"]["code"].is_null()) << doc["verdict"];
  EXPECT_NE(doc["verdict"].value("message", "").find("locked"), std::string::npos) << doc;
  ProcessResult check_text = upctl(board, {"check", rel.image}, kDeadlineSeconds, &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(doc["verdict"]["exit"], Json(4));
  EXPECT_EQ(check_text.status, 4);
  EXPECT_NE(check_text.out.find("locked by another run"), std::string::npos) << check_text.out;

  ProcessResult status = upctl(board, {"status", "--json"}, kDeadlineSeconds, &timed_out);
  EXPECT_FALSE(timed_out) << "status waited for the lock";
  EXPECT_EQ(status.status, 0) << status.err;
  Json state = parse_document(status, "status");
  expect_status_schema(state);
  EXPECT_EQ(state["lock_held"], Json(true));
  EXPECT_EQ(state["running_bank"], Json(1));
  EXPECT_EQ(state["next_bank"], Json(1));
  ProcessResult status_text = upctl(board, {"status"}, kDeadlineSeconds, &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_NE(status_text.out.find("lock         held by another run\n"), std::string::npos)
      << status_text.out;
  EXPECT_EQ(differences(held, snapshot(board)), "");

  // The run started now waits for the holder.
  Child run = spawn({tool("update"), "-u", rel.image}, board.dir(), board.tmp().path());
  EXPECT_TRUE(wait_until_blocked(run)) << "update -u did not wait for the lock\n"
                                       << read_file(run.err_path);
  ASSERT_EQ(write(holder.in, "\n", 1), 1);
  ProcessResult released = finish(&holder);
  EXPECT_EQ(released.status, 0) << released.err;
  ProcessResult r = finish(&run);
  EXPECT_TRUE(r.exited);

  // What a check predicts of the board as the holder left it.
  fill_environment(twin, fill);
  ProcessResult after = upctl(twin, {"check", "--json", rel.image});
  Json predicted = parse_document(after, "check");
  expect_check_schema(predicted);
  ASSERT_TRUE(predicted.contains("verdict"));
  EXPECT_EQ(predicted["verdict"]["code"], Json(kEnvironmentNoRoom));
  EXPECT_EQ(predicted["failed_step"], Json("marker"));
  const int code = predicted["verdict"].value("code", 0);
  EXPECT_EQ(r.status, code & 0xFF) << r.err;
  Log log = read_log(board);
  ASSERT_TRUE(log.present);
  EXPECT_EQ(log.code, code);
  EXPECT_EQ(log.message, predicted["verdict"]["message"]);

  ProcessResult free_status = upctl(board, {"status", "--json"});
  EXPECT_EQ(parse_document(free_status, "status")["lock_held"], Json(false));
}

}  // namespace
}  // namespace ctl_test
