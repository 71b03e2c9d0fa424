// The environment as the boot loader changes and saves it: its setenv on the
// variables of the copy it took, and its save of a redundant environment.
#ifndef SIM_LOADER_ENV_H_
#define SIM_LOADER_ENV_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/config.h"
#include "sim/flash.h"

namespace sim {

// One copy at offset 0 of env1 and of env2: CRC (little-endian) of the data
// area, flag byte, data area.
constexpr uint32_t kEnvCopySize = 0x40000;
constexpr uint32_t kEnvDataSize = kEnvCopySize - 5;
// The range at the start of env1 and env2 that a copy must lie within. On
// NAND the boot loader reads and saves a copy block by block inside it,
// skipping bad blocks; a range without enough good blocks holds no copy.
constexpr uint32_t kEnvRangeSize = 0x80000;

// The chip offsets of the good blocks that hold the copy of partition
// `part`, in order: false when its range (or the partition, if smaller)
// has too few good blocks. NOR: the copy's own blocks at the start.
bool env_copy_blocks(const Flash& flash, const Partition& part, std::vector<uint64_t>* blocks);
// Reads the copy of `part` as the boot loader does; false when it holds no
// copy (too few good blocks) or a read fails.
bool read_env_copy(Flash& flash, const Partition& part, std::vector<unsigned char>* copy);

// A copy holding `entries` ("NAME=VALUE", each ended by a NUL, then zeros)
// with `flag`; empty when they do not fit the data area (which keeps one NUL
// after the last entry).
std::vector<unsigned char> env_copy_image(const std::vector<std::string>& entries, uint8_t flag);

// The copy the boot loader takes: 0 (env1), 1 (env2), or -1 (neither is
// valid: the default environment), by CRC and then by flag byte (NAND:
// incremental counters, 255 to 0 wrapping; NOR: active/obsolete flags).
int choose_env_copy(const BootEnvironment& env);

using Variables = std::vector<std::pair<std::string, std::string>>;
// setenv NAME VALUE: the first entry of the name takes the value and later
// ones go (it is the one the boot loader reads); a new name goes last.
void set_variable(Variables* variables, const std::string& name, const std::string& value);
// setenv NAME: every entry of the name goes.
void unset_variable(Variables* variables, const std::string& name);

// Saves env->variables as the boot loader saves a redundant environment:
// into the copy that is not the current one (env1 when neither is valid),
// NAND with the current flag plus 1 (modulo 256), NOR with the active flag
// (1) and then the current copy's flag byte programmed to obsolete (0). On
// NAND the good blocks of the copy's range are erased, bad ones skipped, and
// the copy is programmed into the first good ones. On success env->copies
// and env->chosen describe the flash as it now is. 0, or -1 with `error` set
// (the copy's partition missing, or its range with too few good blocks; the
// variables do not fit; a flash operation failed).
int save_loader_environment(Flash& flash, const BoardConfig& config, BootEnvironment* env,
                            std::string* error);

}  // namespace sim

#endif  // SIM_LOADER_ENV_H_
