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
// folded into one 128-bit block, whose residue (times x^32) a few more
// multiplications give (see reduce() below). A tail shorter than a block
// is taken with an overlapping load of the message's last 16 bytes.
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

// A polynomial of degree below 64 (coefficient of x^d in bit d) as a 64-bit
// half: coefficient of x^d at bit 63 - d.
constexpr uint64_t as_half(uint64_t polynomial) {
  uint64_t out = 0;
  for (unsigned d = 0; d < 64; d++)
    if ((polynomial >> d) & 1u) out |= uint64_t{1} << (63 - d);
  return out;
}

// The multiplier that moves a 64-bit half `e` bits forward (see above).
constexpr uint64_t fold_constant(unsigned e) { return as_half(x_power_mod(e - 1)); }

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

// The end: a 128-bit block X (the message so far, register included) gives
// the register X * x^32 mod P in three steps.
//  1. X * x^32 = H * x^96 + L * x^32: H moved by one multiplication, L by a
//     shift, leave a residue of at most 96 bits.
//  2. Its first 32 bits moved 64 further leave V, of at most 64 bits, in the
//     high half.
//  3. V mod P by Barrett's reduction, with mu = x^64 div P (33 bits):
//     q = (V div x^32) * mu div x^32 is V div P, and V mod P is the low 32
//     bits of V + q * P. Both multipliers are taken times x^31, which puts
//     q in the low half of the first product and the low 32 bits of q * P
//     in the third 32-bit lane of the second.
constexpr uint64_t kFullPolynomial = (uint64_t{1} << 32) | kNormalPolynomial;

constexpr uint64_t x64_div_p() {
  // Long division; the quotient has degree 32.
  unsigned __int128 rest = static_cast<unsigned __int128>(1) << 64;
  uint64_t quotient = 0;
  for (int d = 32; d >= 0; d--) {
    if (((rest >> (d + 32)) & 1u) == 0) continue;
    quotient |= uint64_t{1} << d;
    rest ^= static_cast<unsigned __int128>(kFullPolynomial) << d;
  }
  return quotient;
}

struct Reduction {
  uint64_t fold96;  // moves H by 96 bits (step 1)
  uint64_t fold64;  // moves 32 bits by 64 (step 2)
  uint64_t mu;      // (x^64 div P) * x^31
  uint64_t p;       // P * x^31
};

constexpr Reduction kReduction = {fold_constant(96), fold_constant(64), as_half(x64_div_p() << 31),
                                  as_half(kFullPolynomial << 31)};

#define CRC_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
// The same code in the VEX encoding: three-operand forms need no register
// copies and take the data straight from memory, a third fewer instructions
// in the main loop (2 to 4 per cent faster on a busy AMD Zen 3, measured).
#define CRC_TARGET_PCLMUL_AVX __attribute__((target("pclmul,sse4.1,avx")))
// Code that takes the encoding of the function it is inlined into.
#define CRC_INLINE inline __attribute__((always_inline))
#define CRC_TARGET_VPCLMUL_AVX2 __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))
#define CRC_TARGET_VPCLMUL \
  __attribute__((target("pclmul,sse4.1,avx2,avx512f,avx512vl,avx512bw,vpclmulqdq")))

CRC_TARGET_PCLMUL CRC_INLINE __m128i constants128(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.for_low_half),
                        static_cast<long long>(k.for_high_half));
}

CRC_TARGET_PCLMUL CRC_INLINE __m128i load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The instruction set a fold is compiled for (the function it is inlined
// into decides): legacy SSE, or the VEX encoding.
enum class Encoding { kLegacy, kVex };

// x moved forward by the distance of k, added onto `data`.
template <Encoding E = Encoding::kLegacy>
CRC_TARGET_PCLMUL CRC_INLINE __m128i fold128(__m128i x, __m128i k, __m128i data) {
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

// Byte selections for the shuffles below: entry i + r of kShift moves byte
// i - 16 + r to i (a shift by 16 - r towards the end), entry i + 16 + r
// moves byte i + r to i (a shift by r towards the start); 0x80 gives zero.
alignas(16) constexpr unsigned char kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The first r bytes of x at the end of a block, zeros before them: the
// same message part (leading zeros add nothing), now a whole block.
CRC_TARGET_PCLMUL CRC_INLINE __m128i first_bytes_at_end(__m128i x, size_t r) {
  return _mm_shuffle_epi8(x, load128(kShift + r));
}

// Bytes r to 15 of x at the start of a block, zeros after them.
CRC_TARGET_PCLMUL CRC_INLINE __m128i bytes_from_to_start(__m128i x, size_t r) {
  return _mm_shuffle_epi8(x, load128(kShift + 16 + r));
}

// The block x followed by r (1 to 15) more bytes, the last ones of `last16`:
// the first r bytes of x become a block of their own, moved by 128 bits
// onto the rest of x followed by those r bytes.
template <Encoding E>
CRC_TARGET_PCLMUL CRC_INLINE __m128i fold_partial(__m128i x, __m128i last16, size_t r) {
  const __m128i select = load128(kShift + r);  // high bit set where x's bytes stay
  const __m128i head = _mm_shuffle_epi8(x, select);
  const __m128i rest = _mm_blendv_epi8(last16, bytes_from_to_start(x, r), select);
  return fold128<E>(head, constants128(kFold128), rest);
}

// The register for the message block x (see above).
CRC_TARGET_PCLMUL CRC_INLINE uint32_t reduce(__m128i x) {
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kReduction.fold64),
                                    static_cast<long long>(kReduction.fold96));
  const __m128i k2 =
      _mm_set_epi64x(static_cast<long long>(kReduction.p), static_cast<long long>(kReduction.mu));
  // Step 1: H times x^96 (mod P), and L alone shifted by 32 bits.
  const __m128i l_times_x32 = _mm_shuffle_epi8(
      x,
      _mm_set_epi8(-128, -128, -128, -128, 15, 14, 13, 12, 11, 10, 9, 8, -128, -128, -128, -128));
  __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(x, k1, 0x00), l_times_x32);
  // Step 2: V in the high half (the low half is left over and not read).
  __m128i v = _mm_xor_si128(_mm_clmulepi64_si128(z, k1, 0x10), z);
  // Step 3: q from the first 32 bits of V, then q * P.
  __m128i q = _mm_clmulepi64_si128(_mm_slli_epi64(v, 32), k2, 0x01);
  __m128i qp = _mm_clmulepi64_si128(q, k2, 0x10);
  return static_cast<uint32_t>(_mm_extract_epi32(v, 3)) ^
         static_cast<uint32_t>(_mm_extract_epi32(qp, 2));
}

// The register after the folded block `x` and the `length` bytes at p,
// which end at least 16 bytes after the start of the message.
template <Encoding E>
CRC_TARGET_PCLMUL CRC_INLINE uint32_t finish(__m128i x, const unsigned char* p, size_t length) {
  const __m128i k128 = constants128(kFold128);
  while (length >= 16) {
    x = fold128<E>(x, k128, load128(p));
    p += 16;
    length -= 16;
  }
  if (length > 0) x = fold_partial<E>(x, load128(p + length - 16), length);
  return reduce(x);
}

// The pairs that move lane i of Lanes onto the last lane, (Lanes - 1 - i)
// lane widths further on.
template <int Lanes>
struct LaneFolds {
  FoldPair pairs[Lanes - 1];
};

template <int Lanes>
constexpr LaneFolds<Lanes> lane_folds(unsigned lane_bits) {
  LaneFolds<Lanes> out{};
  for (int i = 0; i < Lanes - 1; i++) out.pairs[i] = fold_pair(lane_bits * (Lanes - 1 - i));
  return out;
}

// Lanes independent 128-bit blocks Lanes * 16 bytes apart, for inputs of at
// least Lanes * 16 bytes.
template <int Lanes, Encoding E>
CRC_TARGET_PCLMUL CRC_INLINE uint32_t fold_lanes128(__m128i first, const unsigned char* p,
                                                    size_t length) {
  constexpr size_t kStep = 16 * Lanes;
  __m128i x[Lanes];
#pragma GCC unroll 16
  for (int i = 0; i < Lanes; i++) x[i] = load128(p + 16 * i);
  // The register (or what came before) adds onto the first block.
  x[0] = _mm_xor_si128(x[0], first);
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
  static constexpr LaneFolds<Lanes> kToLast = lane_folds<Lanes>(128);
  __m128i last = x[Lanes - 1];
#pragma GCC unroll 16
  for (int i = 0; i < Lanes - 1; i++) last = fold128<E>(x[i], constants128(kToLast.pairs[i]), last);
  return finish<E>(last, p, length);
}

// Eight lanes in flight hide the multiplier's latency (up to seven cycles on
// the server cores that have no wider registers) behind the other lanes'
// multiplications, as isa-l's loop does; four serve the inputs too short for
// eight, and one block at a time those under 64 bytes. Below 16 bytes the
// tables are quicker than any fold. (Where the multiplier's throughput is
// the limit, as on AMD Zen 3, four and eight run alike.)
constexpr int kLanes128 = 8;
constexpr int kShortLanes128 = 4;

template <Encoding E>
CRC_TARGET_PCLMUL CRC_INLINE uint32_t fold128_by_length(__m128i first, const unsigned char* p,
                                                        size_t length) {
  if (length >= 2 * 16 * kLanes128) return fold_lanes128<kLanes128, E>(first, p, length);
  if (length >= 16 * kShortLanes128) return fold_lanes128<kShortLanes128, E>(first, p, length);
  return finish<E>(_mm_xor_si128(load128(p), first), p + 16, length - 16);
}

template <Encoding E>
CRC_TARGET_PCLMUL CRC_INLINE uint32_t register_folds128(uint32_t reg, const unsigned char* p,
                                                        size_t length) {
  if (length < 16) return crc32_register_tables(reg, p, length);
  return fold128_by_length<E>(_mm_cvtsi32_si128(static_cast<int>(reg)), p, length);
}

// The wide folds (common/crc32_x86_wide.h): kWideLanes independent blocks
// in flight keep the multipliers busy. Inputs under kWideFrom bytes take the
// 128-bit folds. From a width's kAlignFrom bytes on its loads go at
// boundaries of their width (a load across two cache lines may cost twice);
// below it the bytes before the first boundary would cost more than the
// split loads.
constexpr int kWideLanes = 8;
constexpr size_t kWideFrom = 256;

// 256-bit registers (VPCLMULQDQ with AVX2): twice the bytes of the 128-bit
// folds for each multiplication, which on cores whose multiplier takes a
// 256-bit register as fast as a 128-bit one (AMD Zen 3, measured) doubles
// the speed of long inputs. (There aligned loads gain nothing measurable
// below 4 KiB, nor above.)
struct Wide256 {
  using V = __m256i;
  static constexpr size_t kBytes = 32;
  static constexpr size_t kAlignFrom = 4096;
  CRC_TARGET_VPCLMUL_AVX2 CRC_INLINE static V load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  CRC_TARGET_VPCLMUL_AVX2 CRC_INLINE static V with_first(V x, __m128i first) {
    return _mm256_xor_si256(x, _mm256_zextsi128_si256(first));
  }
  CRC_TARGET_VPCLMUL_AVX2 CRC_INLINE static V constants(FoldPair k) {
    const auto high = static_cast<long long>(k.for_high_half);
    const auto low = static_cast<long long>(k.for_low_half);
    return _mm256_set_epi64x(low, high, low, high);
  }
  CRC_TARGET_VPCLMUL_AVX2 CRC_INLINE static V fold(V x, V k, V data) {
    const V high = _mm256_clmulepi64_epi128(x, k, 0x00);
    const V low = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(low, data), high);
  }
  // The first 128-bit lane moved onto the second.
  CRC_TARGET_VPCLMUL_AVX2 CRC_INLINE static __m128i to128(V x) {
    return fold128<Encoding::kVex>(_mm256_castsi256_si128(x), constants128(kFold128),
                                   _mm256_extracti128_si256(x, 1));
  }
};

// 512-bit registers (VPCLMULQDQ with AVX-512).
struct Wide512 {
  using V = __m512i;
  static constexpr size_t kBytes = 64;
  static constexpr size_t kAlignFrom = 2048;
  CRC_TARGET_VPCLMUL CRC_INLINE static V load(const unsigned char* p) {
    return _mm512_loadu_si512(p);
  }
  CRC_TARGET_VPCLMUL CRC_INLINE static V with_first(V x, __m128i first) {
    return _mm512_xor_si512(x, _mm512_zextsi128_si512(first));
  }
  CRC_TARGET_VPCLMUL CRC_INLINE static V constants(FoldPair k) {
    const auto high = static_cast<long long>(k.for_high_half);
    const auto low = static_cast<long long>(k.for_low_half);
    return _mm512_set_epi64(low, high, low, high, low, high, low, high);
  }
  CRC_TARGET_VPCLMUL CRC_INLINE static V fold(V x, V k, V data) {
    const V high = _mm512_clmulepi64_epi128(x, k, 0x00);
    const V low = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(high, low, data, 0x96);  // three-way exclusive or
  }
  // The four 128-bit lanes onto the last at once: the first three moved by
  // 384, 256 and 128 bits, the last kept as it is (its multipliers zero).
  CRC_TARGET_VPCLMUL CRC_INLINE static __m128i to128(V x) {
    constexpr FoldPair k384 = fold_pair(384), k256 = fold_pair(256), k128 = fold_pair(128);
    auto v = [](uint64_t c) { return static_cast<long long>(c); };
    const V k =
        _mm512_set_epi64(0, 0, v(k128.for_low_half), v(k128.for_high_half), v(k256.for_low_half),
                         v(k256.for_high_half), v(k384.for_low_half), v(k384.for_high_half));
    const V moved = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                              _mm512_clmulepi64_epi128(x, k, 0x11),
                                              _mm512_maskz_mov_epi64(0xC0, x), 0x96);
    // (The zero-masked extractions keep the compiler's headers from reading
    // an undefined register.)
    const __m256i halves = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xFF, moved, 0),
                                            _mm512_maskz_extracti64x4_epi64(0xFF, moved, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  }
};

#define CRC_WIDE Wide256
#define CRC_WIDE_TARGET CRC_TARGET_VPCLMUL_AVX2
#define CRC_WIDE_FUNCTION register_vpclmul_avx2
#include "common/crc32_x86_wide.h"
#undef CRC_WIDE
#undef CRC_WIDE_TARGET
#undef CRC_WIDE_FUNCTION

#define CRC_WIDE Wide512
#define CRC_WIDE_TARGET CRC_TARGET_VPCLMUL
#define CRC_WIDE_FUNCTION register_vpclmul
#include "common/crc32_x86_wide.h"
#undef CRC_WIDE
#undef CRC_WIDE_TARGET
#undef CRC_WIDE_FUNCTION

// True when the kernel saves and restores the AVX state (the 256-bit
// registers) across context switches.
__attribute__((target("xsave"))) bool kernel_saves_avx_state() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  constexpr unsigned long long kAvxState = 0x6;  // SSE, AVX
  return (_xgetbv(0) & kAvxState) == kAvxState;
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

bool vpclmul_avx2_available() {
  __builtin_cpu_init();
  return pclmul_available() && kernel_saves_avx_state() && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("vpclmulqdq");
}

bool vpclmul_available() {
  __builtin_cpu_init();
  return pclmul_available() && kernel_saves_avx512_state() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("vpclmulqdq");
}

// The complements go into the path's own function, so that a call costs
// one jump from crc32() and no more.
CRC_TARGET_PCLMUL uint32_t crc32_pclmul(uint32_t running, const void* buffer, size_t length) {
  return ~register_folds128<Encoding::kLegacy>(~running, static_cast<const unsigned char*>(buffer),
                                               length);
}

CRC_TARGET_PCLMUL_AVX uint32_t crc32_pclmul_avx(uint32_t running, const void* buffer,
                                                size_t length) {
  return ~register_folds128<Encoding::kVex>(~running, static_cast<const unsigned char*>(buffer),
                                            length);
}

CRC_TARGET_VPCLMUL_AVX2 uint32_t crc32_vpclmul_avx2(uint32_t running, const void* buffer,
                                                    size_t length) {
  return ~register_vpclmul_avx2(~running, static_cast<const unsigned char*>(buffer), length);
}

CRC_TARGET_VPCLMUL uint32_t crc32_vpclmul(uint32_t running, const void* buffer, size_t length) {
  return ~register_vpclmul(~running, static_cast<const unsigned char*>(buffer), length);
}

}  // namespace crc::detail

#endif  // __x86_64__
