// One-byte register reads of the product-code EEPROM on I2C bus 2.
#include <fcntl.h>
#include <stdio.h>

#include "gate/gate.h"
#include "platform/platform.h"

namespace {
constexpr const char* kBusPath = "/dev/i2c-2";
constexpr unsigned long kEepromAddress = 0xA0;
}  // namespace

int dm2016_open() {
  platform::Platform& os = platform::current();
  int fd = os.open(kBusPath, O_RDWR, 0);
  if (fd < 0) {
    printf("Unable to open i2c bus 2!!!\n");
    return fd;
  }
  os.i2c_request(fd, platform::kI2cSlave, kEepromAddress);
  return fd;
}

int dm2016_read(int fd, unsigned first, unsigned count, unsigned char* buffer) {
  if (buffer == nullptr) return -1;
  platform::Platform& os = platform::current();
  // 8-bit register addresses and 8-bit data.
  os.i2c_request(fd, platform::kI2cRegWidth, 0);
  os.i2c_request(fd, platform::kI2cDataWidth, 0);
  for (unsigned i = 0; i < count; i++) {
    unsigned address = first + i;
    // The driver takes the register address from the byte and returns the
    // register's data in its place.
    buffer[i] = static_cast<unsigned char>(address & 0xFFu);
    ssize_t n = os.read(fd, &buffer[i], 1);
    if (n < 0) {
      printf("dm2016 read addr 0x%x error. \n", address);
      return static_cast<int>(n);
    }
  }
  return 0;
}

int dm2016_close(int fd) { return platform::current().close(fd); }
