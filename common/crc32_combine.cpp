// Joining the CRC-32s of two consecutive byte strings: arithmetic on
// polynomials over GF(2) modulo the CRC's polynomial, in the reflected bit
// order of the CRC register (bit 31 holds x^0).
#include "common/crc32.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr uint32_t kOne = 1u << 31;  // the polynomial 1

// a(x) * b(x) modulo the polynomial.
uint32_t multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = kOne; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1u) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: what a register becomes over that
// many zero bytes.
uint32_t zero_bytes_operator(uint64_t bytes) {
  uint32_t result = kOne;
  uint32_t power = kOne >> 8;  // x^8
  for (; bytes != 0; bytes >>= 1) {
    if ((bytes & 1u) != 0) result = multiply(result, power);
    power = multiply(power, power);
  }
  return result;
}

}  // namespace

uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_length) {
  return multiply(zero_bytes_operator(second_length), first) ^ second;
}
