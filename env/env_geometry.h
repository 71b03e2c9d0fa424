// The size of the environment copies and of the erase unit each lies in, the
// same on both devices: what env_configure puts into the device table. The
// tool always uses the board's geometry; a test harness may choose a smaller
// one so that every copy it loads and writes is small.
#ifndef ENV_ENV_GEOMETRY_H_
#define ENV_ENV_GEOMETRY_H_

#include <stdint.h>

#include "env/env.h"

struct EnvGeometry {
  uint32_t env_size;    // bytes in one copy: CRC, flag byte and data area
  uint32_t erase_size;  // the erase unit the copy lies in (a power of two)
};

// The board's: a 256 KiB copy at the start of a 512 KiB erase unit.
constexpr EnvGeometry kBoardEnvGeometry = {kEnvSize, kEnvEraseSize};

// The geometry of the next configure.
EnvGeometry env_geometry();
// Chooses the geometry of the next configure (and so of the next load).
// Returns 0, or -1 with errno set and nothing changed: EINVAL when the
// default environment does not fit into a copy, the erase unit is not a
// power of two or the copy is larger than it; EBUSY while the environment
// is loaded.
int env_set_geometry(const EnvGeometry& geometry);

#endif  // ENV_ENV_GEOMETRY_H_
