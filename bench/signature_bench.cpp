// CPU time of update -u's verification step for the 64 MiB benchmark image,
// with and without a signature, side by side in one run:
//   - unsigned: the CRC-32 verification of every payload (check_img_crc);
//   - signed: the signature's one pass over the file (SHA-256 of the whole
//     image, CRC-32 of every payload, the Ed25519 verification) and the
//     CRC-32 verification after it, which then reads only the header;
//   - each pass also without recording the pieces' tags (the pass alone, as
//     it was before the image was proven at every use; only a benchmark can
//     ask for it), and the checks of every piece that the writer makes
//     before it uses the piece, with a key (Poly1305) and without (CRC-32):
//     what the proof costs is the difference of the passes plus the checks;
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
// With --mark, each stretch runs once between two calls of the syscall NUM
// (one no kernel has: each fails with ENOSYS), for a guest instruction
// counter that records its running total at each (scripts/insn-count.sh);
// the program prints the stretches' names in the order of their pairs of
// marks, and the image's and its payloads' bytes.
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

#include "bench/bench_image.h"
#include "bench/stretch.h"
#include "common/crc32.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "image/image_test_builder.h"
#include "image/image_test_signing.h"
#include "image/signed_image.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"

namespace {

constexpr const char* kImagePath = "/dev/shm/upfw.bin";

// Runs `step` with its standard output (the verification's listing) sent
// away; its CPU time.
template <typename F>
double timed_quietly(F&& step) {
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 1);
  close(null);
  double start = bench::cpu_now();
  bench::mark();
  int result = step();
  bench::mark();
  double cpu = bench::cpu_now() - start;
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

// The median and the range of `seconds`, in milliseconds.
Ratio spread_ms(const std::vector<double>& seconds) {
  return paired(seconds, std::vector<double>(seconds.size(), 1e-3));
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

// The payloads' bytes as the writer holds them, piece by piece.
struct HeldPayload {
  int slot;
  std::string bytes;
};

std::vector<HeldPayload> payloads_of(const std::string& image) {
  ImageHeader header;
  decode_image_header(reinterpret_cast<const unsigned char*>(image.data()), &header);
  std::vector<HeldPayload> held;
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = header.entries[slot];
    if (entry_has_payload(e)) held.push_back({slot, image.substr(e.offset, e.size)});
  }
  return held;
}

// The writer's check of every piece before its use: 0 when each holds the
// bytes the pass recorded.
int check_every_piece(const ImageFile& file, const std::vector<HeldPayload>& held) {
  for (const HeldPayload& h : held) {
    const auto* data = reinterpret_cast<const unsigned char*>(h.bytes.data());
    const auto size = static_cast<uint32_t>(h.bytes.size());
    for (uint64_t at = 0; at < size; at += kPieceSize) {
      const int r = proof_check_piece(file.proof, h.slot, at, data + at, piece_length(size, at));
      if (r != 0) return r;
    }
  }
  return 0;
}

// One run of the unsigned verification (no key installed); with `tags`
// false the pass records no tags.
double unsigned_pass(testsupport::HostRootPlatform& root, const std::string& path, bool tags,
                     ImageFile* file) {
  testsupport::remove_tree(root.host("/etc/update"));
  image_open(path.c_str(), file);
  file->proof.record_tags = tags;
  return timed_quietly([&] { return check_img_crc(file); });
}

// One run of the signed verification (a key installed): the signature's
// pass and the CRC verification after it, each timed.
struct SignedTimes {
  double pass;
  double after;
};
SignedTimes signed_pass(testsupport::HostRootPlatform& root, const std::string& key_path,
                        const imagetest::TestKey& key, bool tags, ImageFile* file) {
  char message[kMessageBufferSize];
  root.put_file(key_path, key.pub_text());
  image_open(kImagePath, file);
  file->proof.record_tags = tags;
  SignedTimes t;
  t.pass = timed_quietly([&] { return enforce_image_signature(file, message, nullptr); });
  t.after = timed_quietly([&] { return check_img_crc(file); });
  end_signed_run();
  return t;
}

// Each stretch once, between marks.
int marked_passes(testsupport::HostRootPlatform& root, const std::string& plain_path,
                  const std::string& key_path, const imagetest::TestKey& key,
                  const std::vector<HeldPayload>& held, size_t plain_size, size_t signed_size) {
  {
    ImageFile plain;
    unsigned_pass(root, plain_path, true, &plain);
    ImageFile untagged;
    unsigned_pass(root, plain_path, false, &untagged);
    ImageFile file;
    signed_pass(root, key_path, key, true, &file);
    timed_quietly([&] { return check_every_piece(file, held); });
    ImageFile signed_untagged;
    signed_pass(root, key_path, key, false, &signed_untagged);
    timed_quietly([&] { return check_every_piece(plain, held); });
  }
  printf(
      "signature_bench: marked stretches: unsigned-crc unsigned-crc-untagged signature-pass "
      "crc-after piece-checks-keyed signature-pass-untagged crc-after-untagged piece-checks-crc; "
      "image=%zu signed-image=%zu payload=%zu\n",
      plain_size, signed_size, bench::kPayloadBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  const int marked = bench::take_mark(argc, argv, "signature_bench");
  if (marked < 0) return 2;
  testsupport::HostRootPlatform root;
  testsupport::ScopedPlatform installed(&root);
  const std::string plain = bench::benchmark_image();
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
  const std::vector<HeldPayload> held = payloads_of(plain);
  if (bench::g_mark >= 0) {
    return marked_passes(root, plain_path, key_path, key, held, plain.size(), signed_image.size());
  }

  // Per round: the unsigned and the signed step, each with and without the
  // tags, the checks of every piece with and without a key, the openssl
  // command.
  std::vector<double> unsigned_cpu, untagged_cpu, signed_cpu, signed_untagged_cpu, pass_cpu,
      after_cpu, keyed_checks_cpu, crc_checks_cpu, openssl_cpu;
  auto run_unsigned = [&] {
    ImageFile file;
    unsigned_cpu.push_back(unsigned_pass(root, plain_path, true, &file));
    crc_checks_cpu.push_back(timed_quietly([&] { return check_every_piece(file, held); }));
    ImageFile untagged;
    untagged_cpu.push_back(unsigned_pass(root, plain_path, false, &untagged));
  };
  auto run_signed = [&] {
    ImageFile file;
    const SignedTimes t = signed_pass(root, key_path, key, true, &file);
    pass_cpu.push_back(t.pass);
    after_cpu.push_back(t.after);
    signed_cpu.push_back(t.pass + t.after);
    keyed_checks_cpu.push_back(timed_quietly([&] { return check_every_piece(file, held); }));
    ImageFile untagged;
    const SignedTimes u = signed_pass(root, key_path, key, false, &untagged);
    signed_untagged_cpu.push_back(u.pass + u.after);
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
  const double start = bench::cpu_now();
  int failures = 0;
  for (int i = 0; i < kVerifications; ++i) {
    failures +=
        crypto_sign_ed25519_verify_detached(signature, digest, sizeof(digest), key.public_key) != 0;
  }
  const double verify_one = (bench::cpu_now() - start) / kVerifications;
  if (failures != 0) return 1;

  // What the proof adds: the tagged pass less the untagged one of the same
  // round, plus the checks of every piece.
  std::vector<double> keyed_proof, crc_proof;
  for (size_t i = 0; i < signed_cpu.size(); ++i) {
    keyed_proof.push_back(signed_cpu[i] - signed_untagged_cpu[i] + keyed_checks_cpu[i]);
    crc_proof.push_back(unsigned_cpu[i] - untagged_cpu[i] + crc_checks_cpu[i]);
  }
  printf(
      "signature_bench: update -u's verification step, %.1f MiB image, crc32 path %s, %d rounds "
      "(times: the best round; ratios: the median of the rounds' own, [lowest, highest])\n",
      static_cast<double>(signed_image.size()) / (1 << 20), crc::crc32_path_name(), rounds);
  printf("  unsigned (no key):  CRC-32 of every payload              %8.1f ms\n",
         best(unsigned_cpu) * 1e3);
  const Ratio tagged = paired(unsigned_cpu, untagged_cpu);
  printf(
      "                      without the pieces' tags             %8.1f ms  (with them: %.2fx "
      "[%.2f, %.2f])\n",
      best(untagged_cpu) * 1e3, tagged.median, tagged.low, tagged.high);
  const Ratio to_crc = paired(signed_cpu, unsigned_cpu);
  printf(
      "  signed (a key):     signature pass + CRC-32 verification %8.1f ms  (%.2fx the CRC "
      "pass [%.2f, %.2f])\n",
      best(signed_cpu) * 1e3, to_crc.median, to_crc.low, to_crc.high);
  printf(
      "                      of it: the one pass (SHA-256, CRC-32, Poly1305 tags, Ed25519) %.1f "
      "ms, the CRC verification after it %.1f ms\n",
      best(pass_cpu) * 1e3, best(after_cpu) * 1e3);
  const Ratio signed_tagged = paired(signed_cpu, signed_untagged_cpu);
  printf(
      "                      without the pieces' tags             %8.1f ms  (with them: %.2fx "
      "[%.2f, %.2f])\n",
      best(signed_untagged_cpu) * 1e3, signed_tagged.median, signed_tagged.low, signed_tagged.high);
  printf("                      the Ed25519 verification of the digest alone %.3f ms\n",
         verify_one * 1e3);
  const Ratio keyed_cost = spread_ms(keyed_proof);
  const Ratio crc_cost = spread_ms(crc_proof);
  printf(
      "  the proof: tags recorded in the pass + every piece checked before its use (the "
      "writer's), median [range] of the rounds\n");
  printf("    with a key (Poly1305):  %.1f ms [%.1f, %.1f]; the checks alone %.1f ms\n",
         keyed_cost.median, keyed_cost.low, keyed_cost.high, best(keyed_checks_cpu) * 1e3);
  printf("    without a key (CRC-32): %.1f ms [%.1f, %.1f]; the checks alone %.1f ms\n",
         crc_cost.median, crc_cost.low, crc_cost.high, best(crc_checks_cpu) * 1e3);
  if (!openssl_cpu.empty()) {
    const Ratio to_openssl = paired(signed_cpu, openssl_cpu);
    const Ratio untagged_to_openssl = paired(signed_untagged_cpu, openssl_cpu);
    printf(
        "  openssl dgst -sha256 of the same file (process CPU)    %8.1f ms  (signed step: %.2fx "
        "[%.2f, %.2f]; without the tags: %.2fx [%.2f, %.2f])\n",
        best(openssl_cpu) * 1e3, to_openssl.median, to_openssl.low, to_openssl.high,
        untagged_to_openssl.median, untagged_to_openssl.low, untagged_to_openssl.high);
  }
  return 0;
}
