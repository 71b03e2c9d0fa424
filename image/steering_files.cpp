/*
 * Opens each steering path in turn through the current platform's root-owned open and stops at the
 * first that exists but is refused, leaving later paths unexamined.
 */
#include "image/steering_files.h"

#include <errno.h>
#include <stdio.h>

#include "common/markers.h"
#include "image/image.h"
#include "image/signature.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/root_owned_files.h"

int check_steering_files(char* message) {
  platform::Platform& os = platform::current();
  for (const char* path : kSteeringFiles) {
    // errno is read only after a failed open, before another call can change it.
    platform::UniqueFd fd(platform::open_root_owned(os, path));
    // Nothing there (or not even its directory) is as it always was.
    if (fd.valid() || errno == ENOENT || errno == ENOTDIR) continue;
    snprintf(message, kMessageBufferSize,
             "Unsafe input file %s: it must be a regular file that root owns and only root may "
             "write\n",
             path);
    return kUnsafeInput;
  }
  return 0;
}
