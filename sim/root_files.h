// The board's file system (DIR/root): resolving system paths inside it and
// the fixed files the kernel would provide.
#ifndef SIM_ROOT_FILES_H_
#define SIM_ROOT_FILES_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "sim/config.h"

namespace sim {

// Lexically resolves an absolute system path to DIR/root/...: "." and ".."
// components are folded, and a path that would climb above the root is
// refused (EACCES), as is a relative path (ENOENT). 0, or -1 with errno.
int resolve_root_path(const std::string& root, const char* path, std::string* out);

// The board's working directory, against which relative system paths
// resolve: the host's current directory as a directory of the board when it
// lies inside `root` ("/tmp" for ROOT/tmp, "/" for ROOT itself), "/" of the
// board otherwise.
std::string board_working_directory(const std::string& root);
// `path` as an absolute system path: a relative one joined to `cwd` (a
// directory of the board); an empty path stays empty, so that it is refused
// as the kernel refuses it.
std::string absolute_board_path(const std::string& cwd, const char* path);

// Opens a system path inside the root with the kernel keeping every step of
// the lookup (symbolic links included) inside it (openat2 with
// RESOLVE_IN_ROOT): an absolute link target starts again at the root and
// ".." stops there.
// Without openat2 (old kernels, user-mode emulators) the links are followed
// by hand, with the same containment.
int open_in_root(int root_fd, const std::string& root, const char* path, int flags, mode_t mode);
// Lets tests take the path without openat2 on a kernel that has it.
void use_openat2(bool enabled);

// The mount table of a board that has just booted.
std::string default_mounts();
// root/proc/mtd in the kernel's format.
std::string proc_mtd_text(const BoardConfig& config);

// Writes a whole file at a system path of the board's root; 0 or -1.
int write_root_file(const std::string& dir, const char* path, const std::string& content);

}  // namespace sim

#endif  // SIM_ROOT_FILES_H_
