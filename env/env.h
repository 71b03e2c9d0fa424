// The boot environment store: the redundant boot-loader environment kept on
// two MTD devices, loaded once per process, read, set and printed.
//
// This is the store's header for the rest of the program: the load, the
// variable operations and the release, with the device table, layout sizes
// and default environment they rest on. The store's state (env/env_store.h)
// and its flash I/O (env/env_flash.h) are private to env/; env/'s tests look
// at the state through env_store.h.
#ifndef ENV_ENV_H_
#define ENV_ENV_H_

#include <stddef.h>
#include <stdint.h>

// One environment device.
struct EnvDevice {
  char name[16];          // device node, "/dev/mtd1"
  uint32_t offset;        // byte position of the copy in the device
  uint32_t env_size;      // bytes in one copy
  uint32_t erase_size;    // erase block size
  uint32_t sector_count;  // erase blocks the copy must lie within
  uint8_t flash_type;     // MTD type, learned when the copy is read
};

constexpr uint32_t kEnvSize = 0x40000;
constexpr uint32_t kEnvEraseSize = 0x80000;
constexpr size_t kDefaultEnvironmentSize = 180;

// How the flag bytes of the two copies are kept.
enum FlagScheme : uint8_t {
  kFlagSchemeNone = 0,
  kFlagSchemeBoolean = 1,
  kFlagSchemeIncremental = 2,
};
constexpr uint8_t active_flag = 1;
constexpr uint8_t obsolete_flag = 0;

// The 180-byte default environment.
extern const unsigned char default_environment[kDefaultEnvironmentSize];

// Devices and format.
int env_configure();
uint32_t env_data_size();

// Variable operations.
int env_load();
const char* env_get(const char* name);
int env_set(const char* name, const char* value);
// Sets several variables and writes the environment once, so that they
// reach the flash together or not at all.
int env_set_many(const char* const* names, const char* const* values, int count);
int hs_printenv();
int env_release();
const char* env_match(const char* name, const char* entry);

#endif  // ENV_ENV_H_
