#include "platform/host_directory.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace platform {

int list_host_directory(int fd, DirectoryVisitor visit, void* context) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    size_t length = strlen(name);
    if (length >= static_cast<size_t>(kDirectoryNameLength)) {
      errno = ENAMETOOLONG;
      result = -1;
      break;
    }
    result = visit(name, context);
    if (result != 0) break;
  }
  int saved = errno;
  ::closedir(dir);
  errno = saved;
  return result;
}

}  // namespace platform
