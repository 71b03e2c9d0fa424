// The process-wide state of the boot environment store. Private to env/:
// shared by env/'s sources and looked at by env/'s tests, never included
// from outside env/ (the rest of the program uses env/env.h).
#ifndef ENV_ENV_STORE_H_
#define ENV_ENV_STORE_H_

#include <stddef.h>
#include <stdint.h>

#include "env/env.h"

constexpr size_t kEnvCrcSize = 4;
constexpr size_t kEnvFlagOffset = 4;
constexpr size_t kEnvDataOffset = 5;

struct EnvStore {
  EnvDevice devices[2];
  int current_device;
  // The buffer that the flash I/O reads into and writes out (environment-size
  // bytes, owned; released with free()).
  unsigned char* image;
  // Views of the copy in use: CRC field (bytes 0-3), flag byte (4), data area.
  unsigned char* crc_field;
  unsigned char* flag;
  char* data;
  FlagScheme flag_scheme;
  // True only after a load that read and checked both copies; nothing is
  // read, printed or written while it is false.
  bool loaded;
  // Descriptors of /dev/mtd1 and /dev/mtd2 holding the exclusive lock from
  // the load to the release (-1 when not held).
  int lock_fds[2];
};

// The one store of the process.
EnvStore& env_store();

// Points the CRC field, flag byte and data area at `buffer`.
void env_set_views(unsigned char* buffer);

// Releases the buffers and the device locks, back to the unloaded state.
void env_reset_store();

// True when the stored CRC of the copy in `buffer` matches its data area.
bool env_copy_valid(const unsigned char* buffer);

#endif  // ENV_ENV_STORE_H_
