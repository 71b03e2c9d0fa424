/*
 * Gives the tests temporary directories, whole-file helpers and a runner for child processes. Both
 * public run functions go through run_process, which builds the argument vector with command_line,
 * forks, and lets drain move the three streams in one poll loop before the child is reaped.
 * Serving the outputs while feeding the input keeps a child that has filled one pipe from waiting
 * forever on a parent stuck on another. A failed pipe or fork throws, while a program that cannot
 * be started shows up as exit status 127.
 */
#include "tests/support/support.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/update-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string tool(const std::string& name) { return std::string(UPDATE_TOOL_DIR) + "/" + name; }

namespace {

// Collects standard output and error until both end; meanwhile writes
// `input` to `in_fd` (non-blocking, -1 when there is none) and closes it at
// the end of the input or when the program stopped reading.
void drain(int in_fd, const std::string& input, int out_fd, int err_fd, std::string* out,
           std::string* err) {
  // poll ignores entries whose descriptor is negative, so setting fd to -1 retires a stream
  // without moving the others.
  struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  size_t sent = 0;
  if (in_fd >= 0 && input.empty()) {
    close(in_fd);
    fds[2].fd = -1;
  }
  int open_count = 2;
  char buffer[65536];
  // Only the two outputs keep the loop going; input still unsent when both have ended is dropped
  // and its pipe closed below.
  while (open_count > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // A hang-up can be reported while data is still buffered, so the stream is closed only when
      // read returns 0 or fails.
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 0 ? out : err)->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      ssize_t n = write(fds[2].fd, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      // EAGAIN means the pipe is full: the rest waits for the next poll. Other errors, such as
      // EPIPE from a reader that is gone, end the input early.
      if (sent == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
}

}  // namespace

namespace {

// True when `path` is an executable of the machine this build is for (as
// opposed to the host's own programs and scripts).
bool built_for_this_machine(const std::string& path) {
#if defined(__arm__)
  const unsigned machine = EM_ARM;
#elif defined(__aarch64__)
  const unsigned machine = EM_AARCH64;
#elif defined(__x86_64__)
  const unsigned machine = EM_X86_64;
#else
  const unsigned machine = EM_NONE;
#endif
  std::ifstream in(path, std::ios::binary);
  unsigned char header[20] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  if (memcmp(header, ELFMAG, SELFMAG) != 0) return false;
  // The ELF machine field is at bytes 18 and 19, read low byte first: x86-64 is 62, stored as 3e
  // 00. A script, or a file shorter than 20 bytes, has already returned false.
  return (static_cast<unsigned>(header[18]) | (static_cast<unsigned>(header[19]) << 8)) == machine;
}

}  // namespace

std::vector<std::string> command_line(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  std::string emulator = UPDATE_TEST_EMULATOR;
  if (!emulator.empty() && !argv.empty() && built_for_this_machine(argv[0])) {
    // A cross build runs its own programs through the emulator (the host's
    // programs, such as mkenvimage, run as they are); the list may hold the
    // emulator and its options separated by ';'.
    std::stringstream parts(emulator);
    std::string part;
    // An emulator of "emu;-L;/lib" gives emu, -L and /lib as separate arguments, followed by the
    // program's own path and arguments.
    while (std::getline(parts, part, ';'))
      if (!part.empty()) args.push_back(part);
  }
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

namespace {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string* input,
                          const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> args = command_line(argv);

  std::vector<std::string> environment;
  // Inherited entries that `env` names again are dropped, so the child never holds an inherited
  // value beside its replacement.
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : env)
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());

  // These arrays point into `args` and `environment`, which must stay unchanged until execve. They
  // are built before the fork because allocating in the child of a threaded process could
  // deadlock.
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& e : environment) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  // Close-on-exec: a program another thread starts meanwhile does not keep
  // this run's pipes open (dup2 clears the flag on the child's 0, 1 and 2).
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (input != nullptr) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A reader that is gone is an error of the write, not a signal.
    signal(SIGPIPE, SIG_IGN);
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in_fd = input != nullptr ? in_pipe[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(c_args[0], c_args.data(), c_env.data());
    _exit(127);
  }
  // While the parent holds a write end open, reading that pipe never reaches its end and drain
  // would not return.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (input != nullptr) {
    close(in_pipe[0]);
    // A blocking write of a large input could stall here while the child waits for its output to
    // be read.
    fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  }
  ProcessResult result;
  drain(in_pipe[1], input != nullptr ? *input : std::string(), out_pipe[0], err_pipe[0],
        &result.out, &result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd) {
  return run_process(argv, nullptr, env, cwd);
}

ProcessResult run_with_input(const std::vector<std::string>& argv, const std::string& input,
                             const std::vector<std::string>& env, const std::string& cwd) {
  return run_process(argv, &input, env, cwd);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

void remove_tree(const std::string& path) {
  // The error_code overload reports failure without throwing for it, which matters because
  // ~TempDir calls this.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace testsupport
