// The process-wide state of the boot environment store. Private to env/:
// shared by env/'s sources and looked at by env/'s tests, never included
// from outside env/ (the rest of the program uses env/env.h).
#ifndef ENV_ENV_STORE_H_
#define ENV_ENV_STORE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "env/env.h"
#include "platform/fd.h"

constexpr size_t kEnvCrcSize = 4;
constexpr size_t kEnvFlagOffset = 4;
constexpr size_t kEnvDataOffset = 5;

// A buffer from the C heap, released with free(): the copies of the
// environment and the scratch blocks of a write. Allocating with calloc and
// malloc keeps a failure a null pointer to report; nothing is thrown.
struct EnvFreeDeleter {
  void operator()(unsigned char* p) const { free(p); }
};
using EnvBuffer = std::unique_ptr<unsigned char[], EnvFreeDeleter>;

struct EnvStore {
  EnvDevice devices[2] = {};
  int current_device = 0;
  // The buffer that the flash I/O reads into and writes out (environment-size
  // bytes).
  EnvBuffer image;
  // Views of the copy in use: CRC field (bytes 0-3), flag byte (4), data area.
  unsigned char* crc_field = nullptr;
  unsigned char* flag = nullptr;
  char* data = nullptr;
  FlagScheme flag_scheme = kFlagSchemeNone;
  // True only after a load that read and checked both copies; nothing is
  // read, printed or written while it is false.
  bool loaded = false;
  // /dev/mtd1 and /dev/mtd2, open and holding the exclusive lock from the
  // load to the release.
  platform::UniqueFd lock_fds[2];
  // The erase size each device reported when its copy was read (0: not
  // known yet); a NAND copy is read and written in blocks of it.
  uint32_t block_sizes[2] = {};
  // What the load read from each copy.
  EnvCopyState copies[2] = {};
  // Sets change memory only (env_set_dry_run), and what they were.
  bool dry_run = false;
  EnvSetNote notes[kEnvSetNotes] = {};
  int note_count = 0;
  // Who is told of each write, from the load to the release.
  EnvWriteObserver observer;
};

// A zero-filled buffer of `size` bytes for one copy; empty, after a message,
// when there is no memory for it.
EnvBuffer env_allocate_copy(uint32_t size);

// The one store of the process.
EnvStore& env_store();

// Points the CRC field, flag byte and data area at `buffer`.
void env_set_views(unsigned char* buffer);

// Releases the buffers and the device locks, back to the unloaded state.
void env_reset_store();

// True when the stored CRC of the copy in `buffer` matches its data area.
bool env_copy_valid(const unsigned char* buffer);

// After a failed write of the image: reads both copies again and, when the
// copy the boot loader takes holds the image's data area, makes that copy
// the current one and returns 0 after one line naming the other copy.
// Otherwise -1: the failure stands, and the copy states (and the current
// copy, when the boot loader takes one) are those now on flash.
int env_settle_failed_write();

#endif  // ENV_ENV_STORE_H_
