// The folds over registers wider than 128 bits, one source for every width:
// common/crc32_x86.cpp includes this file once per width (so it has no
// include guard), after defining
//   CRC_WIDE           the record of the width's operations (Wide256, Wide512)
//   CRC_WIDE_TARGET    the width's target attribute
//   CRC_WIDE_FUNCTION  the name of the register function defined here
// and undefines them after it.
//
// Inputs shorter than kWideFrom take the 128-bit folds (VEX encoding). The
// others keep kWideLanes independent wide blocks kWideLanes blocks apart,
// move them onto the last at once, and end with the 128-bit lanes of the
// last block folded into one and the 128-bit finish.

CRC_WIDE_TARGET uint32_t CRC_WIDE_FUNCTION(uint32_t reg, const unsigned char* p, size_t length) {
  using W = CRC_WIDE;
  using V = W::V;
  constexpr size_t kBytes = W::kBytes;
  constexpr size_t kStep = kBytes * kWideLanes;
  if (length < kWideFrom) return register_folds128<Encoding::kVex>(reg, p, length);
  const __m128i k128 = constants128(kFold128);
  // The register adds onto the first four bytes of the message.
  __m128i lead = _mm_cvtsi32_si128(static_cast<int>(reg));
  const size_t head =
      length >= W::kAlignFrom
          ? (kBytes - (reinterpret_cast<uintptr_t>(p) & (kBytes - 1))) & (kBytes - 1)
          : 0;
  if (const size_t odd = head & 15u; odd != 0) {
    // The first `odd` bytes (with the register) as a block of their own,
    // moved by 128 bits onto the block after them, which takes the rest of
    // the register.
    const __m128i start = _mm_xor_si128(load128(p), lead);
    lead = fold128<Encoding::kVex>(first_bytes_at_end(start, odd), k128,
                                   bytes_from_to_start(lead, odd));
    p += odd;
    length -= odd;
  }
  if (head >= 16) {
    __m128i x = _mm_xor_si128(load128(p), lead);
    for (size_t done = 16; done + 16 <= head; done += 16)
      x = fold128<Encoding::kVex>(x, k128, load128(p + done));
    p += head & ~size_t{15};
    length -= head & ~size_t{15};
    lead = fold128<Encoding::kVex>(x, k128, _mm_setzero_si128());
  }
  V acc;
  if (length >= kStep) {
    V x[kWideLanes];
#pragma GCC unroll 16
    for (int i = 0; i < kWideLanes; i++) x[i] = W::load(p + kBytes * i);
    x[0] = W::with_first(x[0], lead);
    p += kStep;
    length -= kStep;
    const V k_step = W::constants(fold_pair(8 * kStep));
    while (length >= kStep) {
#pragma GCC unroll 16
      for (int i = 0; i < kWideLanes; i++) x[i] = W::fold(x[i], k_step, W::load(p + kBytes * i));
      p += kStep;
      length -= kStep;
    }
    // Every lane moved onto the last at once, as in the 128-bit folds.
    static constexpr LaneFolds<kWideLanes> kToLast = lane_folds<kWideLanes>(8 * kBytes);
    acc = x[kWideLanes - 1];
#pragma GCC unroll 16
    for (int i = 0; i < kWideLanes - 1; i++)
      acc = W::fold(x[i], W::constants(kToLast.pairs[i]), acc);
  } else {
    acc = W::with_first(W::load(p), lead);
    p += kBytes;
    length -= kBytes;
  }
  const V k_block = W::constants(fold_pair(8 * kBytes));
  while (length >= kBytes) {
    acc = W::fold(acc, k_block, W::load(p));
    p += kBytes;
    length -= kBytes;
  }
  return finish<Encoding::kVex>(W::to128(acc), p, length);
}
