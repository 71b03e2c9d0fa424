// Helpers shared by the tests: temporary directories, whole files, and
// running the project's programs as real processes.
#ifndef TESTS_SUPPORT_SUPPORT_H_
#define TESTS_SUPPORT_SUPPORT_H_

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Path of a program the build made ("update", "boardsim", "mkupfw").
std::string tool(const std::string& name);

struct ProcessResult {
  int status = -1;      // exit status when exited
  bool exited = false;  // exited normally
  int signal = 0;       // terminating signal otherwise
  std::string out;      // standard output
  std::string err;      // standard error
};

// The argument vector that runs argv[0] (a path) on this machine: in a cross
// build, a program the build made is preceded by the emulator and its
// options. For tests that start processes themselves (run() uses it).
std::vector<std::string> command_line(const std::vector<std::string>& argv);

// Runs argv[0] (a path) with the given arguments; `env` entries NAME=VALUE
// are added to (or replace) the environment. Standard input is empty. The
// process starts in `cwd` when it is given, else in the test's directory.
ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  const std::string& cwd = "");
// The same with standard input a pipe that carries `input` and then ends,
// as a program fed by another one sees it. A program that ends before it
// read everything leaves the rest unsent. Safe to call from several threads
// at once (the pipes of one run are not inherited by another's program).
ProcessResult run_with_input(const std::vector<std::string>& argv, const std::string& input,
                             const std::vector<std::string>& env = {}, const std::string& cwd = "");

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// Creates a directory and its parents.
void make_dirs(const std::string& path);
void remove_tree(const std::string& path);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SUPPORT_H_
