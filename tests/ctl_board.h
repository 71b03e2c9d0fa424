// Shared pieces of upctl's system tests: runs of upctl and update on a
// simulated board with a deadline (a run that waits for a lock it should not
// wait for fails the test instead of hanging it), the JSON documents parsed
// and held to their schema, the upgrade log read back, and a snapshot of a
// board directory to prove that a command changed nothing.
#ifndef TESTS_CTL_BOARD_H_
#define TESTS_CTL_BOARD_H_

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "env/env.h"
#include "tests/upgrade_board.h"

namespace ctl_test {

using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::tool;
using upgrade_test::Board;
using upgrade_test::ImageSpec;
using upgrade_test::Release;
using upgrade_test::version_text;
using Json = nlohmann::json;

// Long enough for any run of these tests in the sanitizer build; a run that
// takes this long is waiting for something and fails the test.
constexpr int kDeadlineSeconds = 120;

// A program started in the background on a board: standard output and error
// go to files, standard input is a pipe the test may write to.
struct Child {
  pid_t pid = -1;
  int in = -1;
  std::string out_path;
  std::string err_path;
};

inline Child spawn(const std::vector<std::string>& program, const std::string& board,
                   const std::string& scratch) {
  static int count = 0;
  const std::vector<std::string> args = testsupport::command_line(program);
  Child child;
  child.out_path = scratch + "/child-" + std::to_string(count) + ".out";
  child.err_path = scratch + "/child-" + std::to_string(count) + ".err";
  ++count;
  // Close-on-exec, so that a child started later does not keep this one's
  // input open (dup2 clears the flag on the child's own standard input).
  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return child;
  }
  child.pid = fork();
  if (child.pid == 0) {
    int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_pipe[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in_pipe[1]);
    setenv("UPDATE_BOARD", board.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  child.in = in_pipe[1];
  if (child.pid < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  return child;
}

// Whether the child has ended, leaving it to be reaped by finish().
inline bool has_ended(const Child& child) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;
  return info.si_pid != 0;
}

// Whether the child has ended, without waiting; fills `result` when it has.
inline bool reap(Child* child, ProcessResult* result) {
  int status = 0;
  pid_t done = waitpid(child->pid, &status, WNOHANG);
  if (done != child->pid) return false;
  child->pid = -1;
  if (WIFEXITED(status)) {
    result->exited = true;
    result->status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
  result->out = read_file(child->out_path);
  result->err = read_file(child->err_path);
  return true;
}

// Waits at most `seconds` for the child to end; past that it is killed and
// the wait is a test failure (`timed_out` true).
inline ProcessResult finish(Child* child, int seconds = kDeadlineSeconds,
                            bool* timed_out = nullptr) {
  ProcessResult result;
  if (child->in >= 0) {
    close(child->in);
    child->in = -1;
  }
  if (timed_out != nullptr) *timed_out = false;
  if (child->pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!reap(child, &result)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child->pid, SIGKILL);
      int status = 0;
      waitpid(child->pid, &status, 0);
      child->pid = -1;
      result.out = read_file(child->out_path);
      result.err = read_file(child->err_path);
      if (timed_out != nullptr) *timed_out = true;
      ADD_FAILURE() << "still running after " << seconds << " s, killed";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return result;
}

// One whole run on the board in `dir`, with the deadline.
inline ProcessResult run_on(const std::string& dir, const std::vector<std::string>& program,
                            int seconds = kDeadlineSeconds, bool* timed_out = nullptr) {
  Child child = spawn(program, dir, dir + "/..");
  return finish(&child, seconds, timed_out);
}

inline ProcessResult upctl(const std::string& dir, const std::vector<std::string>& args,
                           int seconds = kDeadlineSeconds, bool* timed_out = nullptr) {
  std::vector<std::string> argv = {tool("upctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_on(dir, argv, seconds, timed_out);
}

inline ProcessResult upctl(const Board& board, const std::vector<std::string>& args,
                           int seconds = kDeadlineSeconds, bool* timed_out = nullptr) {
  return upctl(board.dir(), args, seconds, timed_out);
}

inline ProcessResult update(const Board& board, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("update")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_on(board.dir(), argv);
}

// Standard output of a --json run as the one JSON document it must be: the
// whole output parses (nothing before or after it), and it is an object of
// the schema with the command's name.
inline Json parse_document(const ProcessResult& r, const std::string& command) {
  Json doc = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "standard output is not one JSON document:\n" << r.out;
  if (doc.is_discarded() || !doc.is_object()) {
    ADD_FAILURE() << "not an object:\n" << r.out;
    return Json::object();
  }
  EXPECT_EQ(doc.value("schema", Json()), Json(1));
  EXPECT_EQ(doc.value("command", Json()), Json(command));
  return doc;
}

// The upgrade log: the code of the first block and the message of the
// second (up to its terminator).
struct Log {
  bool present = false;
  int code = 0;
  std::string message;
};

inline Log read_log(const Board& board) {
  Log log;
  const std::string raw = read_file(board.root(kUpgradeLogPath));
  if (raw.size() != 512) {
    EXPECT_TRUE(raw.empty()) << "a log of " << raw.size() << " bytes";
    return log;
  }
  log.present = true;
  log.code = atoi(raw.substr(0, 256).c_str());
  log.message = std::string(raw.c_str() + 256);
  return log;
}

// The partitions of board.conf, in mtd order: name, offset and size.
struct Partition {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

inline std::vector<Partition> partitions(const Board& board) {
  std::vector<Partition> out;
  std::istringstream lines(read_file(board.dir() + "/board.conf"));
  std::string line;
  uint64_t offset = 0;
  while (std::getline(lines, line)) {
    char name[64];
    unsigned long long size = 0;
    if (sscanf(line.c_str(), "partition = %63s %llu", name, &size) != 2) continue;
    out.push_back({name, offset, size});
    offset += size;
  }
  return out;
}

inline Partition partition(const Board& board, const std::string& name) {
  for (const Partition& p : partitions(board))
    if (p.name == name) return p;
  ADD_FAILURE() << "no partition " << name;
  return {};
}

inline std::string read_range(const std::string& path, uint64_t offset, uint64_t size) {
  std::string data(size, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  ssize_t got = pread(fd, data.data(), size, static_cast<off_t>(offset));
  close(fd);
  EXPECT_EQ(got, static_cast<ssize_t>(size)) << path;
  return data;
}

// Everything a board directory holds, to compare before and after a command
// that must change nothing: every file byte for byte (nand.bin, 128 MiB and
// sparse, by CRC-32 over the whole file and byte for byte over the two
// environment copies). `last-run` is left out: every process that opens the
// board writes its figures there.
struct Snapshot {
  std::map<std::string, std::string> files;
  uint32_t nand_crc = 0;
  uint64_t nand_size = 0;
  std::string env_copy[2];

  bool operator==(const Snapshot&) const = default;
};

inline uint32_t file_crc(const std::string& path, uint64_t* size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  std::vector<char> buffer(1 << 20);
  uint32_t crc = 0;
  *size = 0;
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    crc = crc32(crc, buffer.data(), static_cast<size_t>(n));
    *size += static_cast<uint64_t>(n);
  }
  close(fd);
  return crc;
}

inline Snapshot snapshot(const Board& board) {
  Snapshot s;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(board.dir())) {
    const std::string relative = fs::relative(entry.path(), board.dir()).string();
    if (relative == "last-run" || relative == "nand.bin") continue;
    if (entry.is_directory()) {
      s.files[relative + "/"] = "";
    } else if (entry.is_regular_file()) {
      s.files[relative] = read_file(entry.path().string());
    } else {
      s.files[relative] = "(special)";
    }
  }
  const std::string nand = board.dir() + "/nand.bin";
  s.nand_crc = file_crc(nand, &s.nand_size);
  for (int i = 0; i < 2; ++i) {
    Partition p = partition(board, i == 0 ? "env1" : "env2");
    s.env_copy[i] = read_range(nand, p.offset, p.size);
  }
  return s;
}

// Names the parts of two snapshots that differ.
inline std::string differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [name, data] : before.files) {
    auto it = after.files.find(name);
    if (it == after.files.end()) {
      out += "removed " + name + "\n";
    } else if (it->second != data) {
      out += "changed " + name + "\n";
    }
  }
  for (const auto& [name, data] : after.files)
    if (before.files.count(name) == 0) out += "created " + name + "\n";
  if (before.nand_crc != after.nand_crc || before.nand_size != after.nand_size)
    out += "changed nand.bin\n";
  for (int i = 0; i < 2; ++i)
    if (before.env_copy[i] != after.env_copy[i])
      out += "changed environment copy " + std::to_string(i + 1) + "\n";
  return out;
}

// The default partition table with one partition's size replaced, as
// boardsim create options.
inline std::vector<std::string> table_with(const std::string& name, uint32_t size) {
  const std::vector<std::pair<std::string, uint32_t>> table = {
      {"uboot", 1 << 20}, {"env1", 512 << 10}, {"env2", 512 << 10}, {"ker1", 4 << 20},
      {"ker2", 4 << 20},  {"fs1", 40 << 20},   {"fs2", 40 << 20},   {"cfg", 4 << 20},
      {"oem", 2 << 20},   {"rsd", 2 << 20},    {"ai", 30 << 20}};
  std::vector<std::string> options;
  for (const auto& [part, bytes] : table) {
    options.push_back("--partition");
    options.push_back(part + "=" + std::to_string(part == name ? size : bytes));
  }
  return options;
}

// The environment's data area in one NAND copy: the copy less its CRC and
// flag byte.
constexpr uint64_t kEnvData = kEnvSize - 5;

// The store commands (for env_store_tool) that fill the board's environment
// to its last byte with two variables (one argument of a process holds less
// than the whole area): from then on a set that makes the environment
// longer by even one byte overflows, while a set that keeps a variable's
// length still fits.
// The entry of the marker an upgrade of kernel and root file system stores
// first: "upfw_writing=ker2 fs2" and its NUL.
constexpr uint64_t kMarkerEntryBytes = 22;

// Commands that fill the environment so that `spare` bytes stay free.
inline std::vector<std::string> filling_commands(const Board& board, uint64_t spare = 0) {
  uint64_t used = 1;  // the empty string that ends the list
  std::istringstream lines(board.boardsim({"env", board.dir()}).out);
  std::string line;
  while (std::getline(lines, line)) used += line.size() + 1;
  // "fill1=" VALUE NUL and "fill2=" VALUE NUL take 14 bytes besides their
  // values; the list's end moves to the area's last byte.
  EXPECT_GT(kEnvData, used + 14 + spare);
  if (kEnvData <= used + 14 + spare) return {};
  const uint64_t values = kEnvData - used - 14 - spare;
  return {"set", "fill1", std::string(values / 2, 'x'),
          "set", "fill2", std::string(values - values / 2, 'y')};
}

inline void fill_environment(const std::string& dir, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {tool("env_store_tool")};
  argv.insert(argv.end(), commands.begin(), commands.end());
  ProcessResult r = run_on(dir, argv);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Makes both environment copies invalid: one bit of each stored CRC-32 is
// flipped in place (the pages stay programmed).
inline void corrupt_environment_crcs(const Board& board) {
  const std::string nand = board.dir() + "/nand.bin";
  int fd = open(nand.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << nand;
  for (const char* name : {"env1", "env2"}) {
    const off_t at = static_cast<off_t>(partition(board, name).offset);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, at), 1);
    byte ^= 0x01;
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  }
  close(fd);
}

// --- The documents' schema ---

inline void expect_environment(const Json& env) {
  ASSERT_TRUE(env.is_object()) << env;
  ASSERT_TRUE(env.contains("copies") && env["copies"].is_array()) << env;
  ASSERT_EQ(env["copies"].size(), 2u) << env;
  for (const Json& copy : env["copies"]) {
    EXPECT_TRUE(copy.value("crc_ok", Json()).is_boolean()) << copy;
    EXPECT_TRUE(copy.value("flag", Json()).is_number_integer()) << copy;
  }
  ASSERT_TRUE(env.contains("current_copy")) << env;
  EXPECT_TRUE(env["current_copy"].is_number_integer() || env["current_copy"].is_null()) << env;
  EXPECT_TRUE(env.value("default_in_use", Json()).is_boolean()) << env;
}

inline void expect_verdict(const Json& doc) {
  ASSERT_TRUE(doc.contains("verdict") && doc["verdict"].is_object()) << doc;
  const Json& v = doc["verdict"];
  EXPECT_TRUE(v.value("ok", Json()).is_boolean()) << v;
  ASSERT_TRUE(v.contains("code")) << v;
  EXPECT_TRUE(v.value("message", Json()).is_string()) << v;
}

// A check that got the environment: verdict, gate, payloads, plan (null
// when the run stops before it plans) and environment with its stores.
inline void expect_check_schema(const Json& doc) {
  expect_verdict(doc);
  EXPECT_EQ(doc.value("locked", Json()), Json(false));
  EXPECT_TRUE(doc["verdict"]["code"].is_number_integer()) << doc["verdict"];
  ASSERT_TRUE(doc.contains("signature") && doc["signature"].is_object()) << doc;
  const Json& signature = doc["signature"];
  EXPECT_TRUE(signature.value("enforced", Json()).is_boolean()) << signature;
  EXPECT_TRUE(signature.value("keys", Json()).is_number_integer()) << signature;
  for (const char* field : {"signed", "valid"}) {
    ASSERT_TRUE(signature.contains(field)) << signature;
    EXPECT_TRUE(signature[field].is_null() || signature[field].is_boolean()) << signature;
  }
  for (const char* field : {"key_id", "key_file"}) {
    ASSERT_TRUE(signature.contains(field)) << signature;
    EXPECT_TRUE(signature[field].is_null() || signature[field].is_string()) << signature;
  }
  for (const char* field : {"epoch", "floor"}) {
    ASSERT_TRUE(signature.contains(field)) << signature;
    EXPECT_TRUE(signature[field].is_null() || signature[field].is_number_unsigned()) << signature;
  }
  EXPECT_TRUE(signature.value("code", Json()).is_number_integer()) << signature;
  EXPECT_TRUE(signature.value("message", Json()).is_string()) << signature;
  // A refused signature (or what is refused right after it) ends the run
  // before the gate.
  ASSERT_TRUE(doc.contains("gate")) << doc;
  const Json step = doc.value("failed_step", Json());
  if (step == Json("signature") || step == Json("steering") || step == Json("floor")) {
    EXPECT_TRUE(doc["gate"].is_null()) << doc;
  } else {
    ASSERT_TRUE(doc["gate"].is_object()) << doc;
    EXPECT_TRUE(doc["gate"].value("code", Json()).is_number_integer());
    EXPECT_TRUE(doc["gate"].value("message", Json()).is_string());
  }
  ASSERT_TRUE(doc.contains("payloads") && doc["payloads"].is_array()) << doc;
  for (const Json& p : doc["payloads"]) {
    EXPECT_TRUE(p.value("slot", Json()).is_number_integer()) << p;
    EXPECT_TRUE(p.value("name", Json()).is_string()) << p;
    EXPECT_TRUE(p.value("crc_ok", Json()).is_boolean()) << p;
  }
  ASSERT_TRUE(doc.contains("plan")) << doc;
  const Json& plan = doc["plan"];
  if (!plan.is_null()) {
    ASSERT_TRUE(plan.is_object()) << plan;
    EXPECT_TRUE(plan.value("running_bank", Json()).is_number_integer()) << plan;
    EXPECT_TRUE(plan.value("target_bank", Json()).is_number_integer()) << plan;
    EXPECT_TRUE(plan.value("erases_ai_without_payload", Json()).is_boolean()) << plan;
    ASSERT_TRUE(plan.contains("jobs") && plan["jobs"].is_array()) << plan;
    for (const Json& job : plan["jobs"]) {
      EXPECT_TRUE(job.value("slot", Json()).is_number_integer()) << job;
      EXPECT_TRUE(job.value("partition", Json()).is_string()) << job;
      EXPECT_TRUE(job.value("device", Json()).is_string()) << job;
      EXPECT_TRUE(job.value("pages", Json()).is_number_integer()) << job;
      EXPECT_TRUE(job.value("bad_blocks", Json()).is_array()) << job;
      EXPECT_TRUE(job.value("fits", Json()).is_boolean()) << job;
      EXPECT_TRUE(job.value("writer_code", Json()).is_number_integer()) << job;
      EXPECT_TRUE(job.value("record_fits", Json()).is_boolean()) << job;
      EXPECT_TRUE(job.value("erases_ai_without_payload", Json()).is_boolean()) << job;
    }
  }
  ASSERT_TRUE(doc.contains("environment")) << doc;
  const Json& env = doc["environment"];
  expect_environment(env);
  ASSERT_TRUE(env.contains("stores") && env["stores"].is_array()) << env;
  for (const Json& store : env["stores"]) {
    EXPECT_TRUE(store.value("fits", Json()).is_boolean()) << store;
    ASSERT_TRUE(store.value("variables", Json()).is_array()) << store;
    for (const Json& name : store["variables"]) EXPECT_TRUE(name.is_string()) << store;
  }
  ASSERT_TRUE(env.contains("first_failing_store")) << env;
  EXPECT_TRUE(env["first_failing_store"].is_null() || env["first_failing_store"].is_string());
  // Each copy's writability with its bad blocks, where the environment
  // was read.
  for (const Json& copy : env["copies"]) {
    ASSERT_TRUE(copy.contains("writable") && copy.contains("bad_blocks")) << copy;
    EXPECT_TRUE(copy["writable"].is_boolean() || copy["writable"].is_null()) << copy;
    EXPECT_TRUE(copy["bad_blocks"].is_array() || copy["bad_blocks"].is_null()) << copy;
  }
  ASSERT_TRUE(doc.contains("attention") && doc["attention"].is_array()) << doc;
  for (const Json& a : doc["attention"]) {
    EXPECT_TRUE(a.value("what", Json()).is_string()) << a;
    EXPECT_TRUE(a.value("why", Json()).is_string()) << a;
  }
  const Json& verdict = doc["verdict"];
  const int exit = verdict.value("exit", -1);
  EXPECT_TRUE(exit == 0 || exit == 1 || exit == 3) << verdict;
  EXPECT_EQ(verdict["ok"], Json(exit == 0 || exit == 3)) << verdict;
  EXPECT_EQ(exit == 3, !doc["attention"].empty() && verdict["code"] == Json(0)) << doc;
  ASSERT_TRUE(doc.contains("final_switch")) << doc;
  const Json& boot = doc["final_switch"];
  if (verdict["code"] == Json(0)) {
    ASSERT_TRUE(boot.is_object()) << doc;
    EXPECT_TRUE(boot.value("bootargs", Json()).is_string()) << boot;
    EXPECT_TRUE(boot.value("bootcmd", Json()).is_string()) << boot;
    EXPECT_TRUE(boot.value("fallback_armed", Json()).is_boolean()) << boot;
  } else {
    EXPECT_TRUE(boot.is_null()) << boot;
  }
}

inline void expect_status_schema(const Json& doc) {
  for (const char* bank : {"running_bank", "next_bank"}) {
    ASSERT_TRUE(doc.contains(bank)) << bank;
    const Json& b = doc[bank];
    EXPECT_TRUE(b.is_null() || b == Json(1) || b == Json(2)) << bank << " " << b;
  }
  ASSERT_TRUE(doc.contains("environment")) << doc;
  expect_environment(doc["environment"]);
  ASSERT_TRUE(doc.contains("records") && doc["records"].is_array()) << doc;
  for (const Json& r : doc["records"]) {
    for (const char* text : {"partition", "name", "device", "version", "date"})
      EXPECT_TRUE(r.value(text, Json()).is_string()) << text << " in " << r;
    EXPECT_TRUE(r.value("size", Json()).is_number_integer()) << r;
    ASSERT_TRUE(r.contains("bad_blocks")) << r;
    EXPECT_TRUE(r["bad_blocks"].is_array() || r["bad_blocks"].is_null()) << r;
  }
  EXPECT_TRUE(doc.value("lock_held", Json()).is_boolean()) << doc;
  ASSERT_TRUE(doc.contains("last_log")) << doc;
  if (!doc["last_log"].is_null()) {
    EXPECT_TRUE(doc["last_log"].value("code", Json()).is_number_integer()) << doc["last_log"];
    EXPECT_TRUE(doc["last_log"].value("message", Json()).is_string()) << doc["last_log"];
  }
  ASSERT_TRUE(doc.contains("journal") && doc["journal"].is_object()) << doc;
  EXPECT_TRUE(doc["journal"].value("enabled", Json()).is_boolean()) << doc["journal"];
  ASSERT_TRUE(doc["journal"].contains("last_run")) << doc["journal"];
}

inline void expect_journal_schema(const Json& doc) {
  EXPECT_TRUE(doc.value("enabled", Json()).is_boolean()) << doc;
  ASSERT_TRUE(doc.contains("runs") && doc["runs"].is_array()) << doc;
  for (const Json& run : doc["runs"]) {
    ASSERT_TRUE(run.value("finished", Json()).is_boolean()) << run;
    ASSERT_TRUE(run.contains("steps") && run["steps"].is_array()) << run;
    ASSERT_FALSE(run["steps"].empty()) << run;
    EXPECT_EQ(run["steps"].front().value("step", Json()), Json("start")) << run;
    for (const Json& step : run["steps"])
      EXPECT_TRUE(step.value("step", Json()).is_string()) << step;
    const Json& last = run["steps"].back();
    if (run["finished"].get<bool>()) {
      EXPECT_EQ(last.value("step", Json()), Json("result")) << last;
      EXPECT_TRUE(last.value("code", Json()).is_number_integer()) << last;
      EXPECT_TRUE(last.value("message", Json()).is_string()) << last;
    } else {
      for (const Json& step : run["steps"])
        EXPECT_NE(step.value("step", Json()), Json("result")) << run;
    }
  }
}

// The steps of a journal run with a given name.
inline std::vector<Json> steps_named(const Json& run, const std::string& name) {
  std::vector<Json> out;
  for (const Json& step : run["steps"])
    if (step.value("step", std::string()) == name) out.push_back(step);
  return out;
}

}  // namespace ctl_test

#endif  // TESTS_CTL_BOARD_H_
