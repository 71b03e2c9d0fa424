// Copying a host file onto a board ("boardsim put").
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "sim/board.h"
#include "sim/config.h"
#include "sim/host_fd.h"
#include "sim/root_files.h"
#include "sim/text.h"

namespace sim {

namespace {

// Copies one regular host file into the root tree of a board. The board path is made absolute,
// gets the file's own name added if it is a directory, and is then resolved under the tree.
// Devices of the board are refused at that point, before the target is opened with O_TRUNC.
// Failures return -1, and one during the copy leaves the target truncated or partly written.
std::string base_name(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.find_last_of('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

bool is_board_device(const std::string& system_path) {
  return mtd_device_number(system_path) >= 0 || system_path == "/dev/i2c-2" ||
         system_path == "/dev/mem";
}

}  // namespace

int put_file(const std::string& dir, const std::string& file, const std::string& board_path,
             std::string* error) {
  BoardConfig config;
  if (load_config(dir, &config, error) != 0) return -1;
  char real[PATH_MAX];
  // The resolved directory becomes the prefix of root, which is later cut off the resolved target
  // by length.
  if (::realpath(dir.c_str(), real) == nullptr) {
    *error = "cannot open board " + dir + ": " + strerror(errno);
    return -1;
  }
  const std::string root = std::string(real) + "/root";
  HostFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    *error = "cannot open " + root + ": " + strerror(errno);
    return -1;
  }
  std::string target = absolute_board_path(board_working_directory(root), board_path.c_str());
  if (target.empty()) {
    *error = "the board path is empty";
    return -1;
  }
  // A directory of the board takes the file under its own name.
  HostFd target_dir(open_in_root(root_fd.get(), root, target.c_str(), O_PATH | O_DIRECTORY, 0));
  // An open that succeeds with O_DIRECTORY shows that the target is a directory: file "out/fw.bin"
  // put to "/tmp" goes to "/tmp/fw.bin".
  if (target_dir.valid()) {
    target.push_back('/');
    target.append(base_name(file));
  }
  std::string host;
  if (resolve_root_path(root, target.c_str(), &host) != 0) {
    *error = board_path + ": " + strerror(errno);
    return -1;
  }
  // The resolved path is tested, not the text the caller gave. With root "/b/root", the host path
  // "/b/root/dev/mem" is cut to "/dev/mem" and refused.
  if (is_board_device(host.substr(root.size()))) {
    *error = board_path + " is a device of the board; its flash is written by the tool";
    return -1;
  }
  HostFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in.valid() || ::fstat(in.get(), &st) != 0) {
    *error = "cannot read " + file + ": " + strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = file + " is not a regular file";
    return -1;
  }
  HostFd out(open_in_root(root_fd.get(), root, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!out.valid()) {
    *error = "cannot write " + target + " on the board: " + strerror(errno);
    return -1;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
    // A read interrupted by a signal has moved no data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + file + ": " + strerror(errno);
      return -1;
    }
    if (n == 0) break;
    if (write_all(out.get(), buffer, static_cast<size_t>(n)) != 0) {
      *error = "cannot write " + target + " on the board: " + strerror(errno);
      return -1;
    }
  }
  // Closed by hand because a file system may report a failed write only at close.
  if (out.close() != 0) {
    *error = "cannot write " + target + " on the board: " + strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace sim
