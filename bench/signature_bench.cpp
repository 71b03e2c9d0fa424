// CPU time of update -u's verification step for the 64 MiB benchmark image,
// with and without a signature, side by side in one run:
//   - unsigned: the CRC-32 verification of every payload (check_img_crc);
//   - signed: the signature's one pass over the file (SHA-256 of the whole
//     image, CRC-32 of every payload, the Ed25519 verification) and the
//     CRC-32 verification after it, which then reads only the header;
//   - on the host, `openssl dgst -sha256` of the same file (the process CPU
//     of the command, user and system), the digest alone at its best.
// Each round runs every side once, in an order that alternates from round to
// round; each ratio printed is the median of the rounds' own ratios, with
// their range beside it. Without a benchmark library, so that the camera's
// build runs it under emulation too (scripts/target.sh), where crc32() takes
// the portable path and no openssl command of the camera's architecture is
// at hand. The image is served from a temporary directory by the test kit's
// file server: nothing of this host's /etc is read.
// Usage: signature_bench [ROUNDS]   (default 7)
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "image/image.h"
#include "image/image_file.h"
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

// The median of the rounds' ratios, and their range.
struct Ratio {
  double median;
  double low;
  double high;
};

Ratio paired(const std::vector<double>& numerators, const std::vector<double>& denominators) {
  std::vector<double> ratios;
  for (size_t i = 0; i < numerators.size(); ++i) ratios.push_back(numerators[i] / denominators[i]);
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  return {median, ratios.front(), ratios.back()};
}

double best(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

#ifdef UPDATE_OPENSSL_COMMAND
// The CPU time (user and system) of `openssl dgst -sha256 FILE`, its output
// sent away.
double openssl_digest_cpu(const std::string& file) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    perror("signature_bench: fork");
    exit(1);
  }
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    execl(UPDATE_OPENSSL_COMMAND, "openssl", "dgst", "-sha256", file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "signature_bench: %s dgst -sha256 %s failed\n", UPDATE_OPENSSL_COMMAND,
            file.c_str());
    exit(1);
  }
  auto seconds = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
#endif

// Each pass once, between marks.
int marked_passes(testsupport::HostRootPlatform& root, const std::string& plain_path,
                  const std::string& key_path, const imagetest::TestKey& key, size_t plain_size,
                  size_t signed_size) {
  char message[kMessageBufferSize];
  testsupport::remove_tree(root.host("/etc/update"));
  timed_quietly([&] {
    ImageFile file;
    image_open(plain_path.c_str(), &file);
    return check_img_crc(&file);
  });
  root.put_file(key_path, key.pub_text());
  ImageFile file;
  image_open(kImagePath, &file);
  timed_quietly([&] { return enforce_image_signature(&file, message, nullptr); });
  timed_quietly([&] { return check_img_crc(&file); });
  end_signed_run();
  printf(
      "signature_bench: marked passes: unsigned-crc signature-pass crc-after; image=%zu "
      "signed-image=%zu payload=%zu\n",
      plain_size, signed_size, kPayloadBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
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
  if (geteuid() != 0) {
    fprintf(stderr, "signature_bench: run as root (the signed image must be root's)\n");
    return 1;
  }
  // The same bytes in two files: the unsigned run's, and the signed run's,
  // which the openssl command reads too.
  const std::string plain_path = "/dev/shm/upfw-plain.bin";
  root.put_file(plain_path, plain);
  root.put_file(kImagePath, signed_image);
  chmod(root.host(kImagePath).c_str(), 0644);
  const std::string key_path = std::string(kKeyDirectory) + "/bench.pub";
  if (g_mark >= 0) {
    return marked_passes(root, plain_path, key_path, key, plain.size(), signed_image.size());
  }

  std::vector<double> unsigned_cpu, signed_cpu, pass_cpu, after_cpu, openssl_cpu;
  char message[kMessageBufferSize];
  auto run_unsigned = [&] {
    // Without keys: the CRC pass alone.
    testsupport::remove_tree(root.host("/etc/update"));
    unsigned_cpu.push_back(timed_quietly([&] {
      ImageFile file;
      image_open(plain_path.c_str(), &file);
      return check_img_crc(&file);
    }));
  };
  auto run_signed = [&] {
    root.put_file(key_path, key.pub_text());
    ImageFile file;
    image_open(kImagePath, &file);
    const double pass =
        timed_quietly([&] { return enforce_image_signature(&file, message, nullptr); });
    const double after = timed_quietly([&] { return check_img_crc(&file); });
    end_signed_run();
    pass_cpu.push_back(pass);
    after_cpu.push_back(after);
    signed_cpu.push_back(pass + after);
  };
  auto run_openssl = [&] {
#ifdef UPDATE_OPENSSL_COMMAND
    openssl_cpu.push_back(openssl_digest_cpu(root.host(kImagePath)));
#endif
  };
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      run_unsigned();
      run_signed();
      run_openssl();
    } else {
      run_openssl();
      run_signed();
      run_unsigned();
    }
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
      "signature_bench: update -u's verification step, %.1f MiB image, crc32 path %s, %d rounds "
      "(times: the best round; ratios: the median of the rounds' own, [lowest, highest])\n",
      static_cast<double>(signed_image.size()) / (1 << 20), crc::crc32_path_name(), rounds);
  printf("  unsigned (no key):  CRC-32 of every payload              %8.1f ms\n",
         best(unsigned_cpu) * 1e3);
  const Ratio to_crc = paired(signed_cpu, unsigned_cpu);
  printf(
      "  signed (a key):     signature pass + CRC-32 verification %8.1f ms  (%.2fx the CRC "
      "pass [%.2f, %.2f])\n",
      best(signed_cpu) * 1e3, to_crc.median, to_crc.low, to_crc.high);
  printf(
      "                      of it: the one pass (SHA-256, CRC-32, Ed25519) %.1f ms, the CRC "
      "verification after it %.1f ms\n",
      best(pass_cpu) * 1e3, best(after_cpu) * 1e3);
  printf("                      the Ed25519 verification of the digest alone %.3f ms\n",
         verify_one * 1e3);
  if (!openssl_cpu.empty()) {
    const Ratio to_openssl = paired(signed_cpu, openssl_cpu);
    printf(
        "  openssl dgst -sha256 of the same file (process CPU)    %8.1f ms  (signed step: %.2fx "
        "[%.2f, %.2f])\n",
        best(openssl_cpu) * 1e3, to_openssl.median, to_openssl.low, to_openssl.high);
  }
  return 0;
}
