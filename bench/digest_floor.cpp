// The floor of the signed verification pass: what it cannot do without,
// over the same bytes as signature_bench's signed image, held in memory:
//   - libcrypto's SHA-256 of every signed byte (the image without its
//     signature), fed 64 KiB at a time as the pass feeds it;
//   - the portable CRC-32 of every payload, in the same pieces.
// Usage: digest_floor [ROUNDS]   (default 7; the best round's CPU time of each)
//        digest_floor --mark NUM
// With --mark, each of the two runs once between two calls of the syscall
// NUM (one no kernel has), for a guest instruction counter
// (scripts/insn-count.sh): first the SHA-256, then the CRC-32.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_image.h"
#include "bench/stretch.h"
#include "common/crc32.h"
#include "image/image.h"
#include "image/image_test_signing.h"
#include "image/sha256.h"
#include "image/signature.h"

namespace {

constexpr size_t kPassChunk = 64 * 1024;

// The SHA-256 of the first `length` bytes, 64 KiB at a time.
void digest(const unsigned char* data, size_t length, unsigned char out[kSha256Size]) {
  Sha256 state;
  sha256_init(&state);
  for (size_t at = 0; at < length; at += kPassChunk) {
    sha256_update(&state, data + at, std::min(kPassChunk, length - at));
  }
  sha256_final(&state, out);
}

// The portable CRC-32 of every payload, 64 KiB at a time; their sum (kept
// so that the work is observable).
uint32_t payload_crcs(const unsigned char* image, const ImageHeader& header) {
  uint32_t sum = 0;
  for (const ImageEntry& e : header.entries) {
    if (!entry_has_payload(e)) continue;
    uint32_t crc = 0;
    for (size_t at = 0; at < e.size; at += kPassChunk) {
      crc = crc::crc32_portable(crc, image + e.offset + at,
                                std::min<size_t>(kPassChunk, e.size - at));
    }
    if (crc != e.crc32) {
      fprintf(stderr, "digest_floor: the CRC-32 of a payload is wrong\n");
      exit(1);
    }
    sum += crc;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  const int marked = bench::take_mark(argc, argv, "digest_floor");
  if (marked < 0) return 2;
  if (marked > 0) rounds = 1;
  const std::string image = imagetest::sign(bench::benchmark_image(), imagetest::make_key(42));
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
  ImageHeader header;
  decode_image_header(bytes, &header);
  const size_t signed_bytes = image.size() - kSignatureSize;
  unsigned char out[kSha256Size];
  double sha_best = 1e9, crc_best = 1e9;
  uint32_t sum = 0;
  for (int i = 0; i < rounds; ++i) {
    double start = bench::cpu_now();
    bench::mark();
    digest(bytes, signed_bytes, out);
    bench::mark();
    sha_best = std::min(sha_best, bench::cpu_now() - start);
    start = bench::cpu_now();
    bench::mark();
    sum += payload_crcs(bytes, header);
    bench::mark();
    crc_best = std::min(crc_best, bench::cpu_now() - start);
  }
  printf("digest_floor: signed bytes %zu, payload bytes %zu (digest %02x%02x..., crc sum %08x)\n",
         signed_bytes, bench::kPayloadBytes, out[0], out[1], sum);
  if (bench::g_mark < 0) {
    printf("  SHA-256 (libcrypto) of the signed bytes %8.1f ms\n", sha_best * 1e3);
    printf("  portable CRC-32 of every payload        %8.1f ms\n", crc_best * 1e3);
  }
  return 0;
}
