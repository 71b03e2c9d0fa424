// Board identity probes and the upgrade compatibility rules.
#ifndef GATE_GATE_H_
#define GATE_GATE_H_

#include <stdint.h>

#include "image/image.h"

constexpr int kProductCodeLength = 32;
extern const char default_product_code[kProductCodeLength + 1];

// AiType values; kAiTypeNone when the code names none.
constexpr int kAiTypeNone = -1;

int get_product_code(char* buffer);
int set_chipinfo(const char* text);
int dm2016_open();
int dm2016_read(int fd, unsigned first, unsigned count, unsigned char* buffer);
int dm2016_close(int fd);
int fix_ai_chipinfo(char* code);
int get_ai_type(const char* code);
int mdio_map();
void mdio_unmap();
int mdio_wait_ready();
int get_net_phy_id(uint8_t phy, uint8_t reg);

bool version_lower(uint32_t version, unsigned b, unsigned d);
bool version_equal(uint32_t version, unsigned b, unsigned d);
bool date_lower(uint32_t date, unsigned year, unsigned month, unsigned day);
bool sensor_is(const char* text, const char* name);
int check_ai_support(const ImageHeader* header, char* code);
// 0 when the image may be installed, else a negative ResultCode with the
// reason in `message` (kMessageBufferSize bytes).
int check_img_compat(const char* path, char* message);

#endif  // GATE_GATE_H_
