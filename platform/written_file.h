// The files the tool writes as root at fixed paths (the upgrade log, the
// writer's trace, the install journal, the listing of open files): what
// another user planted at such a path is never written through.
#ifndef PLATFORM_WRITTEN_FILE_H_
#define PLATFORM_WRITTEN_FILE_H_

#include <stdio.h>
#include <sys/types.h>

namespace platform {

// The mode of every file created here, whatever the umask.
constexpr mode_t kWrittenFileMode = 0644;

// Opens the file at a system path for writing, through the current
// platform. `flags` holds the access mode (O_WRONLY or O_RDWR) and what the
// caller wants of an existing file (O_TRUNC, O_APPEND, O_DSYNC); O_CREAT is
// implied. A regular file of one link is opened as it is, without following
// a link or blocking. Anything else but a directory (a symbolic link, a
// file of more than one link, a FIFO) is unlinked first, the entry itself
// and never what it points at, and the file is created anew with
// O_CREAT | O_EXCL | O_NOFOLLOW and mode kWrittenFileMode set on the
// descriptor. The check is repeated on the open descriptor, so that a link
// swapped in meanwhile is replaced as well. Returns the descriptor, or -1
// with errno.
int open_written_file(const char* path, int flags);

// The same file as a stdio stream for fopen's `mode` ("w", "w+", "a", "a+");
// nullptr with errno.
FILE* fopen_written_file(const char* path, const char* mode);

}  // namespace platform

#endif  // PLATFORM_WRITTEN_FILE_H_
