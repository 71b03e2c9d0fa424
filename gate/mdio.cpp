// Reading an Ethernet PHY register over the SoC's MDIO interface, through its
// registers mapped from /dev/mem.
#include <fcntl.h>
#include <stdio.h>

#include "gate/gate.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kMdioPhysical = 0x10011000;
constexpr size_t kMdioLength = 128;
constexpr size_t kControl = 0x100;
constexpr size_t kReadData = 0x104;
// The same bit is polled before a read is started and again to learn that it has finished.
constexpr uint32_t kReady = 1u << 15;
// With the pause below, one time-out lasts 999 * 100 us = 99.9 ms.
constexpr int kReadyPolls = 999;
constexpr uint64_t kPollPauseUs = 100;
constexpr int kFinishWaits = 100;
constexpr uint64_t kFinishPauseUs = 5000;

// The process-wide window; open only during one get_net_phy_id.
struct MdioWindow {
  // -1 marks no descriptor; 0 would be a valid one.
  int fd = -1;
  platform::RegisterWindow registers;
};
MdioWindow g_mdio;

// Releases the window on every way out of get_net_phy_id.
class MdioSession {
 public:
  MdioSession() = default;
  // A copy's destructor would unmap the window while the original session still uses it.
  MdioSession(const MdioSession&) = delete;
  MdioSession& operator=(const MdioSession&) = delete;
  ~MdioSession() { mdio_unmap(); }
};

}  // namespace

int mdio_map() {
  platform::Platform& os = platform::current();
  // Releases a window left by an earlier call, whose descriptor would otherwise be overwritten and
  // leak.
  mdio_unmap();
  g_mdio.fd = os.open("/dev/mem", O_RDWR | O_SYNC, 0);
  if (g_mdio.fd < 0) {
    printf("Faile to open /dev/mem .\n");
    g_mdio.fd = -1;
    return -1;
  }
  if (os.map_registers(g_mdio.fd, kMdioPhysical, kMdioLength, &g_mdio.registers) != 0 ||
      g_mdio.registers.base == nullptr) {
    printf("mmap phyaddr %#x failed !\n", static_cast<unsigned>(kMdioPhysical));
    // Drops whatever the failed call left here, so the base checks elsewhere see no window.
    g_mdio.registers = platform::RegisterWindow{};
    os.close(g_mdio.fd);
    g_mdio.fd = -1;
    return -1;
  }
  printf("init=====map_base=%p\n", g_mdio.registers.base);
  return 0;
}

// Calling this again does nothing: the first call leaves a null base and descriptor -1, and both
// steps test for these.
void mdio_unmap() {
  platform::Platform& os = platform::current();
  if (g_mdio.registers.base != nullptr) os.unmap_registers(&g_mdio.registers);
  g_mdio.registers = platform::RegisterWindow{};
  if (g_mdio.fd >= 0) os.close(g_mdio.fd);
  g_mdio.fd = -1;
}

int mdio_wait_ready() {
  if (g_mdio.registers.base == nullptr) return 0;
  platform::Platform& os = platform::current();
  // The register is read before each pause, so an interface that is ready at once costs no sleep.
  for (int i = 0; i < kReadyPolls; i++) {
    if ((os.read_register(g_mdio.registers, kControl) & kReady) != 0) return 1;
    os.sleep_us(kPollPauseUs);
  }
  return 0;
}

int get_net_phy_id(uint8_t phy, uint8_t reg) {
  if (mdio_map() != 0) return -1;
  // Created only after mapping succeeded, since a failed mdio_map has already released everything.
  // From here each return unmaps.
  MdioSession session;
  platform::Platform& os = platform::current();
  if (mdio_wait_ready() == 0) {
    printf("\n ======== mdio not ready, use new phy 8211 ===== \n");
    return 0;
  }
  os.write_register(g_mdio.registers, kControl, 0);
  // The PHY number goes in bits 8 and up, the register number in the low byte: PHY 3, register 2
  // gives 0x0302.
  os.write_register(g_mdio.registers, kControl,
                    (static_cast<uint32_t>(phy) << 8) | static_cast<uint32_t>(reg));
  for (int i = 0; i < kFinishWaits; i++) {
    if (mdio_wait_ready() != 0) {
      // The value is read before the session's destructor unmaps the window.
      return static_cast<int>(os.read_register(g_mdio.registers, kReadData));
    }
    os.sleep_us(kFinishPauseUs);
  }
  printf("get_net_phy_id failure\n");
  return 0;
}
