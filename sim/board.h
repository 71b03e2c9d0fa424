// Creating and inspecting simulated boards (used by boardsim and by tests).
#ifndef SIM_BOARD_H_
#define SIM_BOARD_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

// Mirrors the options of "boardsim create".
struct BoardOptions {
  uint32_t page_size = 2048;
  uint32_t oob_size = 64;
  uint32_t block_size = 128 * 1024;
  int bank = 1;                      // running bank, 1 or 2
  std::vector<uint32_t> bad_blocks;  // absolute erase-block numbers
  bool env_nor = false;              // mtd1/mtd2 as NOR devices
  std::string chipinfo;              // stored as "chipinfo" when not empty
  std::string eeprom;                // the EEPROM's 32 bytes (default code when empty)
  bool no_eeprom = false;            // no /dev/i2c-2
  uint32_t phy_id = 0;               // what the PHY register read returns
  std::string sensor;                // content of /tmp/sensor_type ("" = no file)
  std::vector<std::string> ai_libs;  // files created under /opt/app/libs
  // NAME=VERSION,SIZE,YYYY/M/D records; empty means the default records.
  std::vector<std::string> records;
  bool no_records = false;  // leave every record out
};

// Creates a board directory; 0, or -1 after printing why.
int create_board(const std::string& dir, const BoardOptions& options);

}  // namespace sim

#endif  // SIM_BOARD_H_
