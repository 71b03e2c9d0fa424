// Board identity probes and the upgrade compatibility rules.
#ifndef GATE_GATE_H_
#define GATE_GATE_H_

#include <stdint.h>

#include "image/image.h"

constexpr int kProductCodeLength = 32;
extern const char default_product_code[kProductCodeLength + 1];

// AiType values; kAiTypeNone when the code names none.
constexpr int kAiTypeNone = -1;

// The environment variable that keeps the product code.
constexpr const char* kChipinfoVariable = "chipinfo";

// The product code into `buffer` (at least kProductCodeLength + 1 bytes,
// zero-filled by the caller): the "chipinfo" variable, else the EEPROM's code
// (then stored as "chipinfo"), else the default code. -1 without a buffer.
int get_product_code(char* buffer);
// Stores `text` as "chipinfo" and reads it back: 0 equal, -1 otherwise.
int set_chipinfo(const char* text);
// The EEPROM on "/dev/i2c-2": a descriptor or a negative result; one-byte
// register reads (0, -1 without a buffer, or the failed read's result).
int dm2016_open();
int dm2016_read(int fd, unsigned first, unsigned count, unsigned char* buffer);
int dm2016_close(int fd);
// Corrects positions 26 and 27 by the AI libraries present and stores the
// code as "chipinfo" where the rules say so; an empty code is never stored,
// nor one equal to the stored value.
// Always 0.
int fix_ai_chipinfo(char* code);
// The AiType named by positions 19, 26 and 27, or kAiTypeNone.
int get_ai_type(const char* code);
// The MDIO register window of "/dev/mem", open only during get_net_phy_id.
int mdio_map();
void mdio_unmap();
// Non-zero once the MDIO interface is ready, 0 after about 0.1 s.
int mdio_wait_ready();
// Register `reg` of PHY `phy`: -1 when the registers cannot be mapped, 0 when
// the read cannot be done, else the read-data register.
int get_net_phy_id(uint8_t phy, uint8_t reg);

bool version_lower(uint32_t version, unsigned b, unsigned d);
bool version_equal(uint32_t version, unsigned b, unsigned d);
bool date_lower(uint32_t date, unsigned year, unsigned month, unsigned day);
bool sensor_is(const char* text, const char* name);
// 0 when the image's AI mask suits the board's AI type, else -1.
int check_ai_support(const ImageHeader* header, char* code);
// 0 when the image may be installed, else a negative ResultCode with the
// reason in `message` (kMessageBufferSize bytes).
int check_img_compat(const ImageFile& image, char* message);
// The same rules on a header already decoded (an image read as a stream).
int check_header_compat(const ImageHeader& header, char* message);

// While deferred, the gate's store of "chipinfo" is kept in memory (and read
// back by the gate from there) instead of written; gate_store_deferred then
// writes it: 0, or -1 when the store failed. Ending the deferral drops what
// was kept.
void gate_defer_stores(bool defer);
int gate_store_deferred();

// With keys installed, after the signature verified: 0 when the image's
// security epoch is at least the floor the environment holds, else
// kBelowFloor with its line in `message` (kMessageBufferSize bytes). 0
// without a verified signature (no keys): nothing is read then.
int check_security_floor(const ImageFile& image, char* message);
// The same for an epoch that a verified signature covers (a streamed
// image's): 0, or kBelowFloor with the line in `message`.
int check_epoch_floor(uint32_t epoch, char* message);

#endif  // GATE_GATE_H_
