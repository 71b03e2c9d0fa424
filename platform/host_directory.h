// Listing a directory of the host through an open descriptor, for the
// implementations whose descriptors are the host's own.
#ifndef PLATFORM_HOST_DIRECTORY_H_
#define PLATFORM_HOST_DIRECTORY_H_

#include "platform/platform.h"

namespace platform {

// Lists the directory open at `fd` (opened with O_RDONLY | O_DIRECTORY) as
// Platform::list_directory does, and closes `fd` (ENAMETOOLONG for a name
// longer than kDirectoryNameLength - 1).
int list_host_directory(int fd, DirectoryVisitor visit, void* context);

}  // namespace platform

#endif  // PLATFORM_HOST_DIRECTORY_H_
