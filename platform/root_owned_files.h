// A platform on which the files at some paths count only when they are
// root's: owned by root, not writable by group or others, and not a
// symbolic link. Any other file there is treated as absent (ENOENT), and a
// line on standard output says so, once per path.
#ifndef PLATFORM_ROOT_OWNED_FILES_H_
#define PLATFORM_ROOT_OWNED_FILES_H_

#include "platform/platform.h"

namespace platform {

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
