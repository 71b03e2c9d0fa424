// crc32() by carry-less multiply folding on x86-64.
//
// The message is a polynomial over GF(2); the first byte's bit 0 is its
// highest coefficient (the reflected bit order of this CRC). A 128-bit block
// B followed by `dist` more bits contributes B * x^dist, and only its residue
// modulo P matters. Splitting B into its high half H (the first 8 bytes) and
// its low half L, B * x^dist = H * x^(dist + 64) + L * x^dist, and each
// product with the 32-bit residue of the power of x is under 96 bits wide: a
// block can thus be moved `dist` bits forward onto the data there with two
// carry-less multiplications and an exclusive or ("folding"). The loop keeps
// several independent blocks a fixed distance apart; at the end they are
// folded into one 128-bit block whose residue (times x^32) the tables give.
//
// Bit order: a register loaded from memory holds the first byte in its low
// bits, so bit j of a 128-bit block is the coefficient of x^(127 - j), and a
// 64-bit half has bit i as coefficient of x^(63 - i). The carry-less product
// of two such halves has bit j as coefficient of x^(126 - j): read as a
// 128-bit block it is the true product times x. The constants therefore hold
// x^(e - 1) mod P, with the coefficient of x^d at bit 63 - d.
#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include "common/crc32_paths.h"

namespace crc::detail {
namespace {

constexpr uint32_t kNormalPolynomial = 0x04C11DB7u;  // P without x^32, x^0 in bit 0

// x^e mod P, coefficient of x^i in bit i.
constexpr uint32_t x_power_mod(unsigned e) {
  uint32_t r = 1;
  for (unsigned i = 0; i < e; i++) r = (r & 0x80000000u) ? (r << 1) ^ kNormalPolynomial : r << 1;
  return r;
}

// The multiplier that moves a 64-bit half `e` bits forward (see above).
constexpr uint64_t fold_constant(unsigned e) {
  const uint32_t r = x_power_mod(e - 1);
  uint64_t out = 0;
  for (unsigned d = 0; d < 32; d++)
    if ((r >> d) & 1u) out |= uint64_t{1} << (63 - d);
  return out;
}

// The pair of multipliers for moving a whole 128-bit block `dist` bits: the
// low lane multiplies the high half H (first in memory), the high lane L.
struct FoldPair {
  uint64_t for_high_half;
  uint64_t for_low_half;
};

constexpr FoldPair fold_pair(unsigned dist) {
  return {fold_constant(dist + 64), fold_constant(dist)};
}

constexpr FoldPair kFold128 = fold_pair(128);
constexpr FoldPair kFold512 = fold_pair(512);

#define CRC_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
// The same code in the VEX encoding: three-operand forms need no register
// copies and take the data straight from memory, a third fewer instructions
// in the main loop (2 to 4 per cent faster on a busy AMD Zen 3, measured).
#define CRC_TARGET_PCLMUL_AVX __attribute__((target("pclmul,sse4.1,avx")))
// Code that takes the encoding of the function it is inlined into.
#define CRC_INLINE inline __attribute__((always_inline))
#define CRC_TARGET_VPCLMUL \
  __attribute__((target("pclmul,sse4.1,avx512f,avx512vl,avx512bw,vpclmulqdq")))

CRC_TARGET_PCLMUL inline __m128i constants128(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.for_low_half),
                        static_cast<long long>(k.for_high_half));
}

CRC_TARGET_PCLMUL inline __m128i load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The instruction set a fold is compiled for (the function it is inlined
// into decides): legacy SSE, or the VEX encoding.
enum class Encoding { kLegacy, kVex };

// x moved forward by the distance of k, added onto `data`.
template <Encoding E = Encoding::kLegacy>
CRC_TARGET_PCLMUL inline __m128i fold128(__m128i x, __m128i k, __m128i data) {
  __m128i high = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i low = _mm_clmulepi64_si128(x, k, 0x11);
  if constexpr (E == Encoding::kVex) {
    // The data go onto one product, and the other product comes on with the
    // floating-point form of the exclusive or, which some cores (AMD Zen 3,
    // measured) issue to other pipes than the multiplications: the main loop
    // then keeps up with isa-l's there, where the integer form trails by 2 to
    // 3 per cent. (In the legacy encoding the same order is slower.)
    return _mm_castps_si128(
        _mm_xor_ps(_mm_castsi128_ps(_mm_xor_si128(low, data)), _mm_castsi128_ps(high)));
  } else {
    return _mm_xor_si128(_mm_xor_si128(high, low), data);
  }
}

// The register after the folded block `x` and the `length` bytes at p.
CRC_TARGET_PCLMUL CRC_INLINE uint32_t finish(__m128i x, const unsigned char* p, size_t length) {
  const __m128i k128 = constants128(kFold128);
  while (length >= 16) {
    x = fold128(x, k128, load128(p));
    p += 16;
    length -= 16;
  }
  alignas(16) unsigned char block[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(block), x);
  // The block is the message so far in short; from a zero register the
  // tables give its residue times x^32, the register before the tail.
  uint32_t reg = crc32_register_tables(0, block, sizeof block);
  return crc32_register_tables(reg, p, length);
}

// The pairs that move lane i of Lanes onto the last lane, (Lanes - 1 - i)
// blocks of 128 bits further on.
template <int Lanes>
struct LaneFolds {
  FoldPair pairs[Lanes - 1];
};

template <int Lanes>
constexpr LaneFolds<Lanes> lane_folds() {
  LaneFolds<Lanes> out{};
  for (int i = 0; i < Lanes - 1; i++) out.pairs[i] = fold_pair(128u * (Lanes - 1 - i));
  return out;
}

// Lanes independent 128-bit blocks Lanes * 16 bytes apart, for inputs of at
// least two steps of Lanes * 16 bytes.
template <int Lanes, Encoding E>
CRC_TARGET_PCLMUL CRC_INLINE uint32_t fold_lanes128(uint32_t reg, const unsigned char* p,
                                                    size_t length) {
  constexpr size_t kStep = 16 * Lanes;
  __m128i x[Lanes];
#pragma GCC unroll 16
  for (int i = 0; i < Lanes; i++) x[i] = load128(p + 16 * i);
  // The register adds onto the first four bytes of the message.
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(reg)));
  p += kStep;
  length -= kStep;
  constexpr FoldPair kStepPair = fold_pair(8 * kStep);
  const __m128i k_step = constants128(kStepPair);
  while (length >= kStep) {
#pragma GCC unroll 16
    for (int i = 0; i < Lanes; i++) x[i] = fold128<E>(x[i], k_step, load128(p + 16 * i));
    p += kStep;
    length -= kStep;
  }
  // Every lane moved onto the last at once, each by its own distance: the
  // multiplications overlap, and the end costs one fold instead of a chain
  // of Lanes - 1.
  static constexpr LaneFolds<Lanes> kToLast = lane_folds<Lanes>();
  __m128i last = x[Lanes - 1];
#pragma GCC unroll 16
  for (int i = 0; i < Lanes - 1; i++) last = fold128<E>(x[i], constants128(kToLast.pairs[i]), last);
  return finish(last, p, length);
}

// Eight lanes in flight hide the multiplier's latency (up to seven cycles on
// the server cores that have no wider registers) behind the other lanes'
// multiplications, as isa-l's loop does; four serve the inputs too short for
// eight. (Where the multiplier's throughput is the limit, as on AMD Zen 3,
// four and eight run alike.)
constexpr int kLanes128 = 8;
constexpr int kShortLanes128 = 4;

template <Encoding E>
CRC_TARGET_PCLMUL CRC_INLINE uint32_t fold128_by_length(uint32_t reg, const unsigned char* p,
                                                        size_t length) {
  if (length >= 2 * 16 * kLanes128) return fold_lanes128<kLanes128, E>(reg, p, length);
  if (length >= 2 * 16 * kShortLanes128) return fold_lanes128<kShortLanes128, E>(reg, p, length);
  return crc32_register_tables(reg, p, length);
}

// One source, two encodings.
CRC_TARGET_PCLMUL uint32_t register_pclmul(uint32_t reg, const unsigned char* p, size_t length) {
  return fold128_by_length<Encoding::kLegacy>(reg, p, length);
}

CRC_TARGET_PCLMUL_AVX uint32_t register_pclmul_avx(uint32_t reg, const unsigned char* p,
                                                   size_t length) {
  return fold128_by_length<Encoding::kVex>(reg, p, length);
}

CRC_TARGET_VPCLMUL inline __m512i load512(const unsigned char* p) { return _mm512_loadu_si512(p); }

CRC_TARGET_VPCLMUL inline __m512i constants512(FoldPair k) {
  const auto high = static_cast<long long>(k.for_high_half);
  const auto low = static_cast<long long>(k.for_low_half);
  return _mm512_set_epi64(low, high, low, high, low, high, low, high);
}

CRC_TARGET_VPCLMUL inline __m512i fold512(__m512i x, __m512i k, __m512i data) {
  __m512i high = _mm512_clmulepi64_epi128(x, k, 0x00);
  __m512i low = _mm512_clmulepi64_epi128(x, k, 0x11);
  return _mm512_ternarylogic_epi64(high, low, data, 0x96);  // three-way exclusive or
}

// Long inputs: kLanes512 independent 512-bit blocks kLanes512 * 64 bytes
// apart, enough of them in flight to keep the multipliers busy.
constexpr int kLanes512 = 8;

CRC_TARGET_VPCLMUL uint32_t register_vpclmul(uint32_t reg, const unsigned char* p, size_t length) {
  if (length < 320) return register_pclmul_avx(reg, p, length);
  constexpr size_t kStep = 64 * kLanes512;
  const __m512i k512 = constants512(kFold512);
  const __m128i k128 = constants128(kFold128);
  // The wide loads go at 64-byte boundaries (a load across two cache lines
  // costs twice): the bytes before the first boundary go through the tables
  // (up to 15) and 128-bit folds, whose result adds onto the first block
  // like the register does.
  const size_t head = (64 - (reinterpret_cast<uintptr_t>(p) & 63u)) & 63u;
  const size_t head_bytes = head & 15u;
  reg = crc32_register_tables(reg, p, head_bytes);
  p += head_bytes;
  length -= head_bytes;
  __m128i lead = _mm_cvtsi32_si128(static_cast<int>(reg));
  if (head >= 16) {
    __m128i x = _mm_xor_si128(load128(p), lead);
    for (size_t done = 16; done + 16 <= head; done += 16) x = fold128(x, k128, load128(p + done));
    p += head & ~size_t{15};
    length -= head & ~size_t{15};
    lead = fold128(x, k128, _mm_setzero_si128());
  }
  const __m512i first = _mm512_zextsi128_si512(lead);
  __m512i acc;
  if (length >= 2 * kStep) {
    __m512i x[kLanes512];
#pragma GCC unroll 16
    for (int i = 0; i < kLanes512; i++) x[i] = load512(p + 64 * i);
    x[0] = _mm512_xor_si512(x[0], first);
    p += kStep;
    length -= kStep;
    constexpr FoldPair kStepPair = fold_pair(8 * kStep);
    const __m512i k_step = constants512(kStepPair);
    while (length >= kStep) {
#pragma GCC unroll 16
      for (int i = 0; i < kLanes512; i++) x[i] = fold512(x[i], k_step, load512(p + 64 * i));
      p += kStep;
      length -= kStep;
    }
#pragma GCC unroll 16
    for (int i = 1; i < kLanes512; i++) x[i] = fold512(x[i - 1], k512, x[i]);
    acc = x[kLanes512 - 1];
  } else {
    acc = _mm512_xor_si512(load512(p), first);
    p += 64;
    length -= 64;
  }
  while (length >= 64) {
    acc = fold512(acc, k512, load512(p));
    p += 64;
    length -= 64;
  }
  // The four 128-bit lanes, first in memory first, folded into the last.
  // (The zero-masked extractions keep the compiler's headers from reading an
  // undefined register.)
  __m128i y = _mm512_maskz_extracti32x4_epi32(0xFF, acc, 0);
  y = fold128(y, k128, _mm512_maskz_extracti32x4_epi32(0xFF, acc, 1));
  y = fold128(y, k128, _mm512_maskz_extracti32x4_epi32(0xFF, acc, 2));
  y = fold128(y, k128, _mm512_maskz_extracti32x4_epi32(0xFF, acc, 3));
  return finish(y, p, length);
}

// True when the kernel saves and restores the AVX-512 state (the opmask
// registers and all of the 512-bit registers) across context switches.
__attribute__((target("xsave"))) bool kernel_saves_avx512_state() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  constexpr unsigned long long kAvx512State = 0xE6;  // SSE, AVX, opmask, ZMM0-15 high, ZMM16-31
  return (_xgetbv(0) & kAvx512State) == kAvx512State;
}

}  // namespace

bool pclmul_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool pclmul_avx_available() {
  __builtin_cpu_init();
  return pclmul_available() && __builtin_cpu_supports("avx");
}

bool vpclmul_available() {
  __builtin_cpu_init();
  return pclmul_available() && kernel_saves_avx512_state() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("vpclmulqdq");
}

uint32_t crc32_pclmul(uint32_t running, const void* buffer, size_t length) {
  return ~register_pclmul(~running, static_cast<const unsigned char*>(buffer), length);
}

uint32_t crc32_pclmul_avx(uint32_t running, const void* buffer, size_t length) {
  return ~register_pclmul_avx(~running, static_cast<const unsigned char*>(buffer), length);
}

uint32_t crc32_vpclmul(uint32_t running, const void* buffer, size_t length) {
  return ~register_vpclmul(~running, static_cast<const unsigned char*>(buffer), length);
}

}  // namespace crc::detail

#endif  // __x86_64__
