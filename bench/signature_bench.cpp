// CPU time of update -u's verification step for the 64 MiB benchmark image,
// with and without a signature, side by side in one run:
//   - unsigned: the CRC-32 verification of every payload (check_img_crc);
//   - signed: the signature's one pass over the file (SHA-256 of the whole
//     image, CRC-32 of every payload, the Ed25519 verification) and the
//     CRC-32 verification after it, which then reads only the header;
// each as the best of several runs, and the signed step as a multiple of
// the unsigned one. Without a benchmark library, so that the camera's
// build runs it under emulation too (scripts/target.sh), where crc32() takes
// the portable path. The image is served from a temporary directory by the
// test kit's file server: nothing of this host's /etc is read.
// Usage: signature_bench [RUNS]
//        signature_bench --mark NUM
// With --mark, each pass runs once between two calls of the syscall NUM
// (one no kernel has: each fails with ENOSYS), for a guest instruction
// counter that records its running total at each (scripts/insn-count.sh);
// the marks come in pairs around the unsigned CRC pass, the signature pass
// and the CRC verification after it, in that order, and the program prints
// the image's and its payloads' bytes.
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/crc32.h"
#include "image/image.h"
#include "image/image_test_builder.h"
#include "image/image_test_signing.h"
#include "image/signed_image.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"

namespace {

constexpr const char* kImagePath = "/dev/shm/upfw.bin";

double cpu_now() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The payloads of upgrade_bench's 64 MiB image: kernel, root file system
// and AI payload, each a multiple of the page.
constexpr size_t kMi = size_t{1} << 20;
constexpr size_t kKerBytes = 7 * kMi / 2, kFsBytes = 38 * kMi, kAiBytes = 45 * kMi / 2;
constexpr size_t kPayloadBytes = kKerBytes + kFsBytes + kAiBytes;

std::string benchmark_image() {
  imagetest::TestImage image;
  image.add(kEntryKer, "ker", imagetest::pattern(kKerBytes, 1), 0x2D090103);
  image.add(kEntryFs, "fs", imagetest::pattern(kFsBytes, 2), 0x2D090103);
  image.add(kEntryAi, "ai", imagetest::pattern(kAiBytes, 3), 0x2D090103);
  return image.bytes();
}

// The syscall that marks a stretch for the instruction counter; -1: none.
long g_mark = -1;
void mark() {
  if (g_mark >= 0) syscall(g_mark);
}

// Runs `step` with its standard output (the verification's listing) sent
// away; its CPU time.
template <typename F>
double timed_quietly(F&& step) {
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 1);
  close(null);
  double start = cpu_now();
  mark();
  int result = step();
  mark();
  double cpu = cpu_now() - start;
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  if (result != 0) {
    fprintf(stderr, "signature_bench: the verification failed (%d)\n", result);
    exit(1);
  }
  return cpu;
}

// Each pass once, between marks.
int marked_passes(testsupport::HostRootPlatform& root, const std::string& plain,
                  const std::string& signed_image, const imagetest::TestKey& key) {
  char message[kMessageBufferSize];
  testsupport::remove_tree(root.host("/etc/update"));
  root.put_file(kImagePath, plain);
  timed_quietly([] { return check_img_crc(kImagePath); });
  root.put_file(std::string(kKeyDirectory) + "/bench.pub", key.pub_text());
  root.put_file(kImagePath, signed_image);
  chmod(root.host(kImagePath).c_str(), 0644);
  timed_quietly([&] { return enforce_image_signature(kImagePath, message, nullptr); });
  timed_quietly([] { return check_img_crc(kImagePath); });
  end_signed_run();
  printf(
      "signature_bench: marked passes: unsigned-crc signature-pass crc-after; image=%zu "
      "signed-image=%zu payload=%zu\n",
      plain.size(), signed_image.size(), kPayloadBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  if (argc == 3 && strcmp(argv[1], "--mark") == 0) {
    char* end = nullptr;
    g_mark = strtol(argv[2], &end, 0);
    if (end == argv[2] || *end != '\0' || g_mark < 0) {
      fprintf(stderr, "signature_bench: bad mark: %s\n", argv[2]);
      return 2;
    }
  }
  testsupport::HostRootPlatform root;
  testsupport::ScopedPlatform installed(&root);
  const std::string plain = benchmark_image();
  const imagetest::TestKey key = imagetest::make_key(42);
  const std::string signed_image = imagetest::sign(plain, key);
  root.put_file(std::string(kKeyDirectory) + "/bench.pub", key.pub_text());
  if (geteuid() != 0) {
    fprintf(stderr, "signature_bench: run as root (the signed image must be root's)\n");
    return 1;
  }
  if (g_mark >= 0) return marked_passes(root, plain, signed_image, key);

  double unsigned_best = 1e9, signed_best = 1e9, pass_best = 1e9, after_best = 1e9;
  char message[kMessageBufferSize];
  for (int i = 0; i < runs; ++i) {
    // Without keys: the CRC pass alone.
    testsupport::remove_tree(root.host("/etc/update"));
    root.put_file(kImagePath, plain);
    unsigned_best =
        std::min(unsigned_best, timed_quietly([] { return check_img_crc(kImagePath); }));

    root.put_file(std::string(kKeyDirectory) + "/bench.pub", key.pub_text());
    root.put_file(kImagePath, signed_image);
    chmod(root.host(kImagePath).c_str(), 0644);
    const double pass =
        timed_quietly([&] { return enforce_image_signature(kImagePath, message, nullptr); });
    const double after = timed_quietly([] { return check_img_crc(kImagePath); });
    end_signed_run();
    pass_best = std::min(pass_best, pass);
    after_best = std::min(after_best, after);
    signed_best = std::min(signed_best, pass + after);
  }
  // The Ed25519 verification of one digest alone.
  unsigned char digest[kDigestSize] = {1, 2, 3};
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, digest, sizeof(digest), key.secret_key);
  constexpr int kVerifications = 200;
  const double start = cpu_now();
  int failures = 0;
  for (int i = 0; i < kVerifications; ++i) {
    failures +=
        crypto_sign_ed25519_verify_detached(signature, digest, sizeof(digest), key.public_key) != 0;
  }
  const double verify_one = (cpu_now() - start) / kVerifications;
  if (failures != 0) return 1;

  printf(
      "signature_bench: update -u's verification step, %.1f MiB image, crc32 path %s, best of "
      "%d\n",
      static_cast<double>(signed_image.size()) / (1 << 20), crc::crc32_path_name(), runs);
  printf("  unsigned (no key):  CRC-32 of every payload              %8.1f ms\n",
         unsigned_best * 1e3);
  printf(
      "  signed (a key):     signature pass + CRC-32 verification %8.1f ms  (%.2fx the CRC "
      "pass)\n",
      signed_best * 1e3, signed_best / unsigned_best);
  printf(
      "                      of it: the one pass (SHA-256, CRC-32, Ed25519) %.1f ms, the CRC "
      "verification after it %.1f ms\n",
      pass_best * 1e3, after_best * 1e3);
  printf("                      the Ed25519 verification of the digest alone %.3f ms\n",
         verify_one * 1e3);
  return 0;
}
