// The environment store itself: the device table, the usable size of a copy
// and the default environment; loading (choice of copy by CRC and flag byte),
// the device locks held for the store's life, and the release.
#include "env/env_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include "common/crc32.h"
#include "common/le.h"
#include "common/text.h"
#include "env/env.h"
#include "env/env_flash.h"
#include "env/env_geometry.h"
#include "platform/fd.h"
#include "platform/platform.h"

// bootcmd (149 characters), bootdelay, baudrate, each with its NUL, and two
// more NULs: 150 + 12 + 16 + 2 bytes.
#define ENV_DEFAULT_BOOTCMD                                                       \
  "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} " \
  "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm"
static_assert(sizeof(ENV_DEFAULT_BOOTCMD) == 150, "bootcmd entry is 149 characters");

const unsigned char default_environment[kDefaultEnvironmentSize] = ENV_DEFAULT_BOOTCMD
    "\0"
    "bootdelay=5\0"
    "baudrate=115200\0"
    "\0";
// The literal's own terminator is the last of the two closing NULs.
static_assert(sizeof(ENV_DEFAULT_BOOTCMD "\0bootdelay=5\0baudrate=115200\0\0") ==
                  kDefaultEnvironmentSize,
              "the default environment is 180 bytes");

static_assert(sizeof(EnvDevice) == 36, "EnvDevice: name, four sizes and the flash type");

namespace {

// The store is never destroyed: the system takes back the memory and the
// locks of an exiting process, and closing descriptors at exit would go
// through a platform that may be uninstalled or gone by then.
union StoreHolder {
  constexpr StoreHolder() : store() {}
  ~StoreHolder() {}
  EnvStore store;
};
constinit StoreHolder g_holder;
EnvStore& g_store = g_holder.store;

constinit EnvGeometry g_geometry = kBoardEnvGeometry;

void fill_device(EnvDevice* device, const char* name) {
  copy_text(device->name, sizeof device->name, name);
  device->offset = 0;
  device->env_size = g_geometry.env_size;
  device->erase_size = g_geometry.erase_size;
  device->sector_count = 1;
}

int check_node(const EnvDevice& device) {
  struct stat st;
  if (platform::current().stat(device.name, &st) != 0) {
    fprintf(stderr, "Cannot access MTD device %s: %s\n", device.name, strerror(errno));
    return -1;
  }
  return 0;
}

// Waiting for another run's lock: polled for the first second (on the
// platform's clock), then said once on standard error, then waited for.
constexpr uint64_t kLockPollUs = 10000;
constexpr uint64_t kLockNoticeUs = 1000000;

// Takes the exclusive lock on `fd`, waiting for another holder; `told` is
// set once the wait has been reported, for the whole load.
int wait_for_lock(platform::Platform& p, int fd, const char* name, bool* told) {
  for (uint64_t waited = 0; !*told; waited += kLockPollUs) {
    if (p.try_lock_exclusive(fd) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
    if (waited >= kLockNoticeUs) {
      fprintf(stderr, "Waiting for %s: another run holds the environment lock\n", name);
      *told = true;
      break;
    }
    p.sleep_us(kLockPollUs);
  }
  return p.lock_exclusive(fd);
}

// Opens and locks both devices, always /dev/mtd1 first, so that two runs
// of the tool never interleave their writes to the copies.
int lock_devices(EnvStore& store, EnvLockMode mode) {
  platform::Platform& p = platform::current();
  bool told = false;
  for (int i = 0; i < 2; ++i) {
    platform::UniqueFd fd(p.open(store.devices[i].name, O_RDONLY, 0));
    if (!fd.valid()) {
      fprintf(stderr, "Can't open %s: %s\n", store.devices[i].name, strerror(errno));
      return -1;
    }
    store.lock_fds[i] = std::move(fd);
    const int fd_locked = store.lock_fds[i].get();
    if ((mode == kEnvLockTry ? p.try_lock_exclusive(fd_locked)
                             : wait_for_lock(p, fd_locked, store.devices[i].name, &told)) != 0) {
      fprintf(stderr, "Cannot lock %s: %s\n", store.devices[i].name, strerror(errno));
      return -1;
    }
  }
  return 0;
}

// Which copy is in use when both CRCs are valid; -1 for an unknown scheme.
int choose_by_flags(FlagScheme scheme, uint8_t flag0, uint8_t flag1) {
  switch (scheme) {
    case kFlagSchemeBoolean:
      if (flag0 == active_flag && flag1 == obsolete_flag) return 0;
      if (flag0 == obsolete_flag && flag1 == active_flag) return 1;
      if (flag0 == flag1) return 0;
      if (flag0 == 0xFF) return 0;
      if (flag1 == 0xFF) return 1;
      return 0;
    case kFlagSchemeIncremental:
      if (flag0 == 255 && flag1 == 0) return 1;
      if (flag1 == 255 && flag0 == 0) return 0;
      if (flag1 > flag0) return 1;
      return 0;
    default:
      fprintf(stderr, "Unknown flag scheme %u \n", static_cast<unsigned>(scheme));
      return -1;
  }
}

int load_copies(EnvStore& store, EnvLockMode mode) {
  if (env_configure() != 0) return -1;
  if (mode != kEnvLockNone && lock_devices(store, mode) != 0) return -1;

  store.image = env_allocate_copy(store.devices[0].env_size);
  if (!store.image) return -1;
  env_set_views(store.image.get());
  store.current_device = 0;
  // A device whose range has too few good blocks holds no copy (1): it
  // counts as a copy with a bad CRC, as the boot loader takes it.
  const int read_a = env_flash_io(O_RDONLY);
  if (read_a < 0) return -1;
  const bool valid0 = read_a == 0 && env_copy_valid(store.image.get());
  const uint8_t flag0 = store.image[kEnvFlagOffset];

  store.current_device = 1;
  EnvBuffer b = env_allocate_copy(store.devices[1].env_size);
  if (!b) return -1;
  // B is read as the image while the views stay on A. On a failure from
  // here A goes with the reset of the store and B with this scope.
  store.image.swap(b);
  const int read_b = env_flash_io(O_RDONLY);
  store.image.swap(b);
  if (read_b < 0) return -1;

  const uint8_t type0 = store.devices[0].flash_type;
  const uint8_t type1 = store.devices[1].flash_type;
  if (type0 == platform::kMtdNorFlash && type1 == platform::kMtdNorFlash) {
    store.flag_scheme = kFlagSchemeBoolean;
  } else if (type0 == platform::kMtdNandFlash && type1 == platform::kMtdNandFlash) {
    store.flag_scheme = kFlagSchemeIncremental;
  } else {
    fputs("Incompatible flash types!\n", stderr);
    return -1;
  }
  const bool valid1 = read_b == 0 && env_copy_valid(b.get());
  const uint8_t flag1 = b[kEnvFlagOffset];
  store.copies[0] = EnvCopyState{valid0, flag0};
  store.copies[1] = EnvCopyState{valid1, flag1};

  int chosen;
  if (valid0 && !valid1) {
    chosen = 0;
  } else if (!valid0 && valid1) {
    chosen = 1;
  } else if (!valid0 && !valid1) {
    fputs("Warning: Bad CRC, using default environment\n", stderr);
    memcpy(store.image.get() + kEnvDataOffset, default_environment, kDefaultEnvironmentSize);
    chosen = 0;
  } else {
    chosen = choose_by_flags(store.flag_scheme, flag0, flag1);
    if (chosen < 0) return -1;
  }

  // The copy not chosen is freed: A by the move, B with this scope.
  if (chosen == 1) {
    store.image = std::move(b);
    env_set_views(store.image.get());
  }
  store.current_device = chosen;
  return 0;
}

}  // namespace

EnvStore& env_store() { return g_store; }

EnvBuffer env_allocate_copy(uint32_t size) {
  EnvBuffer buffer(static_cast<unsigned char*>(calloc(1, size)));
  if (!buffer) {
    fprintf(stderr, "Not enough memory for environment (%ld bytes)\n", static_cast<long>(size));
  }
  return buffer;
}

int env_configure() {
  EnvStore& store = env_store();
  fill_device(&store.devices[0], "/dev/mtd1");
  fill_device(&store.devices[1], "/dev/mtd2");
  if (check_node(store.devices[0]) != 0) return -1;
  if (check_node(store.devices[1]) != 0) return -1;
  return 0;
}

EnvGeometry env_geometry() { return g_geometry; }

int env_set_geometry(const EnvGeometry& geometry) {
  if (g_store.loaded) {
    errno = EBUSY;
    return -1;
  }
  const uint32_t erase = geometry.erase_size;
  if (geometry.env_size < kEnvDataOffset + kDefaultEnvironmentSize || erase == 0 ||
      (erase & (erase - 1)) != 0 || geometry.env_size > erase) {
    errno = EINVAL;
    return -1;
  }
  g_geometry = geometry;
  return 0;
}

uint32_t env_data_size() {
  const EnvStore& store = env_store();
  const uint32_t size = store.devices[store.current_device].env_size;
  // Before the devices are configured there is no data area.
  return size > kEnvDataOffset ? static_cast<uint32_t>(size - kEnvCrcSize - 1) : 0;
}

void env_set_views(unsigned char* buffer) {
  g_store.crc_field = buffer;
  g_store.flag = buffer == nullptr ? nullptr : buffer + kEnvFlagOffset;
  g_store.data = buffer == nullptr ? nullptr : reinterpret_cast<char*>(buffer + kEnvDataOffset);
}

void env_reset_store() {
  g_store.image.reset();
  env_set_views(nullptr);
  g_store.loaded = false;
  g_store.flag_scheme = kFlagSchemeNone;
  for (platform::UniqueFd& fd : g_store.lock_fds) fd.reset();
  g_store.copies[0] = g_store.copies[1] = EnvCopyState{};
  g_store.block_sizes[0] = g_store.block_sizes[1] = 0;
  g_store.observer = EnvWriteObserver{};
}

bool env_copy_valid(const unsigned char* buffer) {
  return crc32(0, buffer + kEnvDataOffset, env_data_size()) == load_le32(buffer);
}

int env_settle_failed_write() {
  EnvStore& store = env_store();
  if (!store.loaded) return -1;
  EnvBuffer copies[2];
  bool valid[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    copies[i] = env_allocate_copy(store.devices[i].env_size);
    if (!copies[i]) return -1;
    const int read = env_read_device_copy(i, copies[i].get());
    if (read < 0) return -1;  // what the boot loader takes is not known
    valid[i] = read == 0 && env_copy_valid(copies[i].get());
    store.copies[i] = EnvCopyState{valid[i], read == 0 ? copies[i][kEnvFlagOffset] : uint8_t{0}};
  }
  int taken = -1;
  if (valid[0] != valid[1]) {
    taken = valid[0] ? 0 : 1;
  } else if (valid[0]) {
    taken =
        choose_by_flags(store.flag_scheme, copies[0][kEnvFlagOffset], copies[1][kEnvFlagOffset]);
  }
  if (taken < 0) return -1;
  // From here on the copy the boot loader takes is the current one, so that
  // the next write goes to the other copy first.
  store.current_device = taken;
  *store.flag = copies[taken][kEnvFlagOffset];
  if (memcmp(copies[taken].get() + kEnvDataOffset, store.data, env_data_size()) != 0) return -1;
  const int other = 1 - taken;
  fprintf(stderr,
          "Warning: environment copy %d (%s) %s; the boot loader takes copy %d (%s), which holds "
          "the new environment\n",
          other + 1, store.devices[other].name,
          valid[other] ? "holds an older environment" : "is damaged", taken + 1,
          store.devices[taken].name);
  return 0;
}

int env_load(EnvWriteObserver observer) { return env_load_locked(kEnvLockWait, observer); }

int env_load_locked(EnvLockMode mode, EnvWriteObserver observer) {
  env_reset_store();
  if (load_copies(g_store, mode) != 0) {
    env_reset_store();
    return -1;
  }
  g_store.loaded = true;
  g_store.observer = observer;
  return 0;
}

int env_lock_busy() {
  if (env_configure() != 0) return -1;
  platform::Platform& p = platform::current();
  // Every holder takes the first device's lock first.
  platform::UniqueFd fd(p.open(g_store.devices[0].name, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  if (p.try_lock_exclusive(fd.get()) == 0) return 0;  // let go with the descriptor
  return errno == EWOULDBLOCK ? 1 : -1;
}

int env_copy_states(EnvCopyState states[2]) {
  if (!g_store.loaded) return -1;
  states[0] = g_store.copies[0];
  states[1] = g_store.copies[1];
  return g_store.current_device;
}

void env_set_dry_run(bool on) {
  g_store.dry_run = on;
  g_store.note_count = 0;
}

int env_set_notes(const EnvSetNote** notes) {
  *notes = g_store.notes;
  return g_store.note_count;
}

int env_release() {
  env_reset_store();
  return 0;
}
