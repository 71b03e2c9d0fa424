#include "platform/host_directory.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace platform {

int list_host_directory(int fd, DirectoryList* list) {
  list->count = 0;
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
    if (list->count == kMaxDirectoryEntries) {
      errno = EOVERFLOW;
      result = -1;
      break;
    }
    memcpy(list->name[list->count], name, length + 1);
    list->count++;
  }
  int saved = errno;
  ::closedir(dir);
  errno = saved;
  return result;
}

}  // namespace platform
