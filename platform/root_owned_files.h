// The root-owned rule, for every file trusted for its owner: a regular file
// owned by root, not writable by group or others, with one link, checked on
// a descriptor opened without following a link and without blocking; and a
// platform on which the files at some paths count only when they pass it.
#ifndef PLATFORM_ROOT_OWNED_FILES_H_
#define PLATFORM_ROOT_OWNED_FILES_H_

#include <sys/stat.h>

#include "platform/platform.h"

namespace platform {

// Whether the status of an open file passes the rule.
bool root_owned(const struct stat& st);

// Opens the file at `path` read-only with O_NOFOLLOW | O_NONBLOCK (a link
// there is not followed, a FIFO does not block) and checks the rule on the
// open descriptor: the descriptor when the file passes it; else -1 with
// errno EPERM when something stands there that fails it (a link, a FIFO, a
// directory, another user's file, a file with two links), or the open's own
// error (ENOENT when nothing is there).
int open_root_owned(Platform& os, const char* path);

// The files at `paths` count only when they pass the rule: any other file
// there is treated as absent (ENOENT), and a line on standard output says
// so, once per path.

constexpr int kMaxRootOwnedPaths = 8;

class RootOwnedFiles : public PlatformWrapper {
 public:
  // `paths` (at most kMaxRootOwnedPaths, kept by reference) are system paths.
  RootOwnedFiles(Platform* target, const char* const* paths, int count);

  int open(const char* path, int flags, mode_t mode) override;
  FILE* fopen(const char* path, const char* mode) override;
  int stat(const char* path, struct stat* st) override;
  int access(const char* path, int mode) override;

 private:
  // -1 when `path` is not one of the paths; else the index, after checking.
  int index_of(const char* path) const;
  // Whether the file at paths_[index] is root's; says so when it is not.
  bool counts(int index);
  // A read-only descriptor of the file at paths_[index] when it is root's,
  // else -1 with errno ENOENT (or the error of the open).
  int open_checked(int index);

  const char* const* paths_;
  int count_;
  bool reported_[kMaxRootOwnedPaths] = {};
};

}  // namespace platform

#endif  // PLATFORM_ROOT_OWNED_FILES_H_
