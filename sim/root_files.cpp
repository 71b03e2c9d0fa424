/*
 * Maps the board's system paths to files below a root directory on the host, and produces the text
 * of some files a kernel would provide. Paths are first folded as plain text by resolve_root_path;
 * open_in_root then lets openat2 confine the lookup, or walks the links itself through
 * contain_path when that call is not available. A process-wide flag remembers which way to take.
 * Failures are reported as -1 with errno, as system calls do.
 */
#include "sim/root_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace sim {

// Works on the text alone and never looks at the disk, so links are not noticed: "/a/./b/../c"
// becomes ROOT/a/c even if b is a link or does not exist. The output is written only on success.
int resolve_root_path(const std::string& root, const char* path, std::string* out) {
  if (path == nullptr || path[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> parts;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') p++;
    const char* start = p;
    while (*p != '\0' && *p != '/') p++;
    std::string part(start, p);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Nothing is left to remove, so the path would leave the root: "/a/../.." fails here at its
      // second "..".
      if (parts.empty()) {
        errno = EACCES;
        return -1;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result = root;
  for (const auto& part : parts) {
    result.push_back('/');
    result.append(part);
  }
  if (parts.empty()) result.push_back('/');
  *out = result;
  return 0;
}

std::string board_working_directory(const std::string& root) {
  char here[PATH_MAX];
  char top[PATH_MAX];
  // getcwd returns a path without links, so the root must go through realpath too, or a root
  // reached over a link would never match as a prefix.
  if (::getcwd(here, sizeof(here)) == nullptr || ::realpath(root.c_str(), top) == nullptr)
    return "/";
  const std::string cwd = here;
  const std::string base = top;
  // The character after the prefix must be a slash, otherwise /x/root2 would pass as lying inside
  // /x/root. A directory equal to the root fails the size test and ends as "/" below.
  if (cwd.size() > base.size() && cwd.compare(0, base.size(), base) == 0 && cwd[base.size()] == '/')
    return cwd.substr(base.size());
  return "/";
}

std::string absolute_board_path(const std::string& cwd, const char* path) {
  // A null path is turned into the empty one, so it is refused later in the same way.
  if (path == nullptr || path[0] == '\0') return "";
  if (path[0] == '/') return path;
  std::string joined = cwd;
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(path);
  return joined;
}

namespace {

bool g_use_openat2 = true;  // until the kernel answers ENOSYS

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs of slashes and a slash at either end give no component: "/a//b/" yields a and b. The last
  // piece ends at the text's size, which moves start past it and ends the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Resolves `path` as if `root` were "/": symbolic links are followed inside
// the root (absolute targets start again at the root, ".." stops there); the
// last component's link only when `follow_last`. For kernels (and emulators)
// without openat2; 0, or -1 with errno.
int contain_path(const std::string& root, const char* path, bool follow_last, std::string* out) {
  std::vector<std::string> done;
  std::vector<std::string> todo = split_path(path);
  std::reverse(todo.begin(), todo.end());  // a stack: the next component last
  int links = 0;
  while (!todo.empty()) {
    std::string part = todo.back();
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // At the root ".." stays where it is, unlike in resolve_root_path, which refuses it.
      if (!done.empty()) done.pop_back();
      continue;
    }
    std::string host = root;
    for (const auto& d : done) {
      host.push_back('/');
      host.append(d);
    }
    host.push_back('/');
    host.append(part);
    struct stat st;
    bool last = todo.empty();
    // A component that lstat cannot find is kept as an ordinary name, so a file about to be
    // created still gets a path; the later open reports what is really missing.
    if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && (!last || follow_last)) {
      // Two links pointing at each other would keep the loop running forever; the 41st link
      // followed ends it with ELOOP.
      if (++links > 40) {
        errno = ELOOP;
        return -1;
      }
      char target[PATH_MAX];
      ssize_t n = ::readlink(host.c_str(), target, sizeof(target) - 1);
      if (n < 0) return -1;
      target[n] = '\0';
      // A relative target continues from the directory that holds the link, which is what `done`
      // contains at this point.
      if (target[0] == '/') done.clear();
      std::vector<std::string> more = split_path(target);
      // Pushed in reverse so that the first component comes off first: with d still to do, a link
      // to b/c leaves d, c, b on the stack, and b is next.
      for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
      continue;
    }
    done.push_back(part);
  }
  std::string result = root;
  for (const auto& d : done) {
    result.push_back('/');
    result.append(d);
  }
  if (done.empty()) result.push_back('/');
  *out = result;
  return 0;
}

}  // namespace

void use_openat2(bool enabled) { g_use_openat2 = enabled; }

int open_in_root(int root_fd, const std::string& root, const char* path, int flags, mode_t mode) {
  std::string host;
  // Also guards the fallback below, which does not use `host`: relative paths and paths climbing
  // above the root are refused before either way is tried.
  if (resolve_root_path(root, path, &host) != 0) return -1;
  if (g_use_openat2) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    // openat2 answers EINVAL to a mode without a creating flag. O_TMPFILE contains the bits of
    // O_DIRECTORY, so all its bits are compared; a plain test for non-zero would take every
    // directory open for it.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // Cuts the root's prefix off, since the lookup starts at root_fd. The root itself leaves
    // nothing, and an empty path would be refused, hence ".".
    size_t skip = root.size();
    while (skip < host.size() && host[skip] == '/') skip++;
    std::string relative = skip < host.size() ? host.substr(skip) : std::string(".");
    long fd = syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof(how));
    // Any other error is the real answer and keeps its errno. Only ENOSYS leads to the fallback,
    // and clearing the flag spares later calls the attempt.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_use_openat2 = false;
  }
  // An exclusive create must fail when the name exists, even as a link. Following the link would
  // instead create its target, so it is left for the final open to find.
  bool exclusive_create = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
  bool follow_last = (flags & O_NOFOLLOW) == 0 && !exclusive_create;
  std::string contained;
  if (contain_path(root, path, follow_last, &contained) != 0) return -1;
  // Every link has been followed inside the root; none is followed now.
  return ::open(contained.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

std::string default_mounts() {
  return "ubi0:rootfs / ubifs rw,relatime 0 0\n"
         "proc /proc proc rw,relatime 0 0\n"
         "sysfs /sys sysfs rw,relatime 0 0\n"
         "tmpfs /dev tmpfs rw,relatime,mode=755 0 0\n"
         "tmpfs /dev/shm tmpfs rw,relatime 0 0\n"
         "tmpfs /tmp tmpfs rw,relatime 0 0\n"
         "ubi2:cfg /mnt/nand ubifs rw,relatime 0 0\n"
         "ubi3:oem /mnt/nand2 ubifs rw,relatime 0 0\n"
         "ubi4:rsd /mnt/nand3 ubifs rw,relatime 0 0\n"
         "ubi1:model /mnt/nand4 ubifs rw,relatime 0 0\n"
         "ubi1:data /mnt/nand5 ubifs rw,relatime 0 0\n";
}

std::string proc_mtd_text(const BoardConfig& config) {
  std::string text = "dev:    size   erasesize  name\n";
  char line[128];
  for (size_t i = 0; i < config.partitions.size(); i++) {
    // Sizes are hexadecimal without a prefix: a partition of 1 MiB with blocks of 128 KiB shows
    // 00100000 00020000.
    snprintf(line, sizeof(line), "mtd%u: %08x %08x \"%s\"\n", static_cast<unsigned>(i),
             config.partitions[i].size, config.block_size, config.partitions[i].name.c_str());
    text += line;
  }
  return text;
}

int write_root_file(const std::string& dir, const char* path, const std::string& content) {
  std::string host;
  if (resolve_root_path(dir + "/root", path, &host) != 0) return -1;
  FILE* file = ::fopen(host.c_str(), "w");
  if (file == nullptr) return -1;
  bool ok = fwrite(content.data(), 1, content.size(), file) == content.size();
  // The file is closed even after a short write, and the result of fclose counts because buffered
  // data may fail to reach the file only then.
  return (fclose(file) == 0 && ok) ? 0 : -1;
}

}  // namespace sim
