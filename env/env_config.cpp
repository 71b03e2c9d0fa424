// The environment devices, the usable size of a copy and the default
// environment.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "common/text.h"
#include "env/env.h"
#include "env/env_store.h"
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

void fill_device(EnvDevice* device, const char* name) {
  copy_text(device->name, sizeof device->name, name);
  device->offset = 0;
  device->env_size = kEnvSize;
  device->erase_size = kEnvEraseSize;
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

}  // namespace

int env_configure() {
  EnvStore& store = env_store();
  fill_device(&store.devices[0], "/dev/mtd1");
  fill_device(&store.devices[1], "/dev/mtd2");
  if (check_node(store.devices[0]) != 0) return -1;
  if (check_node(store.devices[1]) != 0) return -1;
  return 0;
}

uint32_t env_data_size() {
  const EnvStore& store = env_store();
  const uint32_t size = store.devices[store.current_device].env_size;
  // Before the devices are configured there is no data area.
  return size > kEnvDataOffset ? static_cast<uint32_t>(size - kEnvCrcSize - 1) : 0;
}
