#include "common/crc32.h"

#include <atomic>

#include "common/crc32_paths.h"
#include "common/le.h"

namespace crc {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// The portable path interleaves kStreams independent CRC computations over
// consecutive 4-byte words: stream j takes words j, j + kStreams,
// j + 2 * kStreams... Each step moves a stream's register over its own word
// and the (kStreams - 1) words of the other streams at once, as if those
// were zero; the other streams account for their words themselves. The
// steps of different streams do not depend on each other, so the CPU
// overlaps them, and all streams share the same four tables (few base
// registers on a 32-bit CPU). At the end the registers are added onto the
// last kStreams words, which then go through the ordinary one-word step.
constexpr int kStreams = 5;
constexpr size_t kBlock = 4 * kStreams;

// advance[s][b]: the register after byte b followed by s zero bytes, from a
// zero register. Only s = 0..3 (one word) and s = kBlock-4..kBlock-1 (one
// word and the other streams' words) are kept.
struct Tables {
  uint32_t word[4][256];
  uint32_t block[4][256];
};

constexpr Tables make_tables() {
  uint32_t advance[kBlock][256] = {};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    advance[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (size_t s = 1; s < kBlock; s++) {
      uint32_t prev = advance[s - 1][i];
      advance[s][i] = (prev >> 8) ^ advance[0][prev & 0xFFu];
    }
  }
  Tables tables{};
  for (int k = 0; k < 4; k++) {
    for (uint32_t i = 0; i < 256; i++) {
      tables.word[k][i] = advance[k][i];
      tables.block[k][i] = advance[kBlock - 4 + k][i];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

// The register after the four bytes of v (first byte in the low bits), each
// byte looked up by how many bytes follow it: t[3] for the first, t[0] for
// the last.
inline uint32_t four_bytes(const uint32_t (&t)[4][256], uint32_t v) {
  return t[3][v & 0xFFu] ^ t[2][(v >> 8) & 0xFFu] ^ t[1][(v >> 16) & 0xFFu] ^ t[0][v >> 24];
}

constexpr size_t kMaxPaths = 6;

struct PathList {
  Crc32Path paths[kMaxPaths];
  size_t count;
};

PathList detect_paths() {
  PathList list{};
  list.paths[list.count++] = {"portable", crc32_portable};
#if defined(__x86_64__)
  if (detail::pclmul_available()) list.paths[list.count++] = {"pclmul", detail::crc32_pclmul};
  if (detail::pclmul_avx_available())
    list.paths[list.count++] = {"pclmul-avx", detail::crc32_pclmul_avx};
  if (detail::vpclmul_avx2_available())
    list.paths[list.count++] = {"vpclmul-avx2", detail::crc32_vpclmul_avx2};
  if (detail::vpclmul_available())
    list.paths[list.count++] = {"vpclmul-avx512", detail::crc32_vpclmul};
#endif
#if defined(__aarch64__) || defined(__arm__)
  if (detail::armv8_crc_available()) list.paths[list.count++] = {"armv8-crc", detail::crc32_armv8};
#endif
  return list;
}

const Crc32Path& chosen_path(const PathList& list) { return list.paths[list.count - 1]; }

// crc32() calls through this pointer: at first the resolver, which looks at
// the CPU once and puts the chosen path in its place. It is constant
// initialised, so crc32() may be used from any static initialiser, and it
// needs no guard (nor the run-time support a guard brings into a static
// program). Threads that race on the first call store the same value.
uint32_t resolve_and_run(uint32_t running, const void* buffer, size_t length);
std::atomic<Crc32Function> g_function{resolve_and_run};

uint32_t resolve_and_run(uint32_t running, const void* buffer, size_t length) {
  Crc32Function function = chosen_path(detect_paths()).function;
  g_function.store(function, std::memory_order_relaxed);
  return function(running, buffer, length);
}

}  // namespace

namespace detail {

// Aligned so that the whole function lies within one 4 KiB page: emulators
// (qemu-user, which runs the target's tests) translate code page by page and
// cannot chain the loop's jump across a page boundary, which halves its speed
// there. On the device it costs less than 1 KiB of padding.
__attribute__((aligned(1024))) uint32_t crc32_register_tables(uint32_t reg, const unsigned char* p,
                                                              size_t length) {
  uint32_t c = reg;
  if (length >= 2 * kBlock) {
    uint32_t stream[kStreams] = {c};
    // All blocks but the last, whose words take in the registers.
    size_t rounds = length / kBlock - 1;
    for (size_t r = 0; r < rounds; r++) {
#pragma GCC unroll 8
      for (int j = 0; j < kStreams; j++)
        stream[j] = four_bytes(kTables.block, stream[j] ^ load_le32(p + 4 * j));
      p += kBlock;
    }
    length -= rounds * kBlock;
    c = 0;
    for (int j = 0; j < kStreams; j++)
      c = four_bytes(kTables.word, c ^ stream[j] ^ load_le32(p + 4 * j));
    p += kBlock;
    length -= kBlock;
  }
  while (length >= 4) {
    c = four_bytes(kTables.word, c ^ load_le32(p));
    p += 4;
    length -= 4;
  }
  while (length-- > 0) c = (c >> 8) ^ kTables.word[0][(c ^ *p++) & 0xFFu];
  return c;
}

}  // namespace detail

uint32_t crc32_portable(uint32_t running, const void* buffer, size_t length) {
  return ~detail::crc32_register_tables(~running, static_cast<const unsigned char*>(buffer),
                                        length);
}

size_t crc32_paths(Crc32Path* out, size_t capacity) {
  const PathList list = detect_paths();
  for (size_t i = 0; i < list.count && i < capacity; i++) out[i] = list.paths[i];
  return list.count;
}

const char* crc32_path_name() { return chosen_path(detect_paths()).name; }

}  // namespace crc

uint32_t crc32(uint32_t running, const void* buffer, size_t length) {
  return crc::g_function.load(std::memory_order_relaxed)(running, buffer, length);
}
