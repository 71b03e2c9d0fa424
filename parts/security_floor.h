// The security floor against downgrades, kept in the environment while the
// camera holds keys: the floor, and the security epoch of the signed image
// each bank was last written with. An image or a bank below the floor is
// not installed or switched to; `upctl commit` raises the floor to the
// epoch of the bank it commits.
#ifndef PARTS_SECURITY_FLOOR_H_
#define PARTS_SECURITY_FLOOR_H_

#include <stddef.h>
#include <stdint.h>

constexpr const char* kSecurityFloor = "upfw_floor";
// Room for an epoch's decimal text with its terminator.
constexpr size_t kEpochTextSize = 11;

// Whether signatures are enforced: something stands at the key directory's
// path (a directory or a link, dangling or not), as the key ring decides.
bool signatures_enforced();

// "upfw_epoch1" or "upfw_epoch2"; nullptr for another bank.
const char* bank_epoch_variable(int bank);

// An epoch or floor variable: its decimal digits (up to the first other
// character, 4294967295 at most), 0 when absent or not a number.
uint32_t env_epoch(const char* name);
// The floor; 0 when none is stored.
inline uint32_t security_floor() { return env_epoch(kSecurityFloor); }
// The epoch recorded for `bank` (1 or 2); 0 when none is recorded.
inline uint32_t bank_epoch(int bank) {
  const char* name = bank_epoch_variable(bank);
  return name == nullptr ? 0 : env_epoch(name);
}

// The decimal text of an epoch into `out` (kEpochTextSize bytes).
void format_epoch(uint32_t epoch, char* out);

#endif  // PARTS_SECURITY_FLOOR_H_
