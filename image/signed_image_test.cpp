/*
 * Runs the verification of signed images against files in a test root, from opening the image to
 * the proof that later reads are checked against. The fixture installs one key and a stacked test
 * platform; its enforce() opens and verifies the image and keeps the message, the findings and the
 * output for the test to inspect. Accepted images are then checked piece by piece, and refused
 * ones must leave no recorded proof. Because an accepted image installs a process-wide marker
 * rule, end_signed_run has to follow before the platform goes away or another run begins.
 */
#include "image/signed_image.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "image/image_test_builder.h"
#include "image/image_test_root.h"
#include "image/image_test_signing.h"
#include "platform/fd.h"
#include "tests/support/fault_platform.h"
#include "tests/support/scoped_platform.h"

namespace {

using imagetest::make_key;
using imagetest::pattern;
using imagetest::sign;
using imagetest::TestImage;
using imagetest::TestKey;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The path as the code under test sees it; root_.host() gives the place of the real file, which
// chmod, chown and rename in these tests need.
constexpr const char* kPath = "/dev/shm/img.bin";

// An image of three payloads, the kernel's with an all-0xFF tail.
std::string release() {
  // The payloads follow the 2048-byte header back to back: cmd at 2048, the kernel at 4096, fs at
  // 10240. The offsets in the table of refusals rest on this: 2048 + 5000 is inside the kernel's
  // pattern, and 2048 + 2048 + 5000 is byte 5000 of the kernel, in its 0xFF tail.
  TestImage image;
  image.add(kEntryCmd, "cmd", pattern(2048, 1));
  std::string kernel = pattern(6144, 2);
  kernel.replace(4096, 2048, 2048, '\xFF');
  image.add(kEntryKer, "ker", kernel, 0x2D070050);
  image.add(kEntryFs, "fs", pattern(10240, 3), 0x2D070050);
  image.define(kEntryTool, "tool");
  return image.bytes();
}

// Each test starts with key_ installed as a.pub; tests of a run without keys remove the key
// directory first.
class SignedImageTest : public testing::Test {
 protected:
  void SetUp() override { install_key("a.pub", key_); }
  // The marker rule lives in static storage and points to the platform below it, which is a member
  // of this fixture. Left in place it would outlast that platform, and the next test's install
  // would return early and keep the stale one.
  void TearDown() override { end_signed_run(); }

  void install_key(const std::string& name, const TestKey& key) {
    root_.put_file(std::string(kKeyDirectory) + "/" + name, key.pub_text());
  }
  void put_image(const std::string& bytes, mode_t mode = 0644) {
    root_.put_file(kPath, bytes);
    // chmod sets the mode exactly, whatever the umask was when the file was made. A failed ASSERT
    // leaves this helper alone, not the test that called it.
    ASSERT_EQ(chmod(root_.host(kPath).c_str(), mode), 0);
  }
  // Opens the image anew and verifies it.
  int enforce() {
    // Cleared so that a line left by the case before cannot pass for this one's.
    memset(message_, 0, sizeof(message_));
    image_open(kPath, &image_);
    CaptureStdout();
    // Standard output is captured because an accepted image prints its "verified" line there;
    // tests compare it through out_.
    int r = enforce_image_signature(&image_, message_, &check_);
    out_ = GetCapturedStdout();
    return r;
  }
  // True when no slot has a recorded payload. Refusals before the pass never start a keyed proof,
  // and those after it call proof_begin again to drop what the pass recorded.
  bool nothing_recorded() const {
    for (int slot = 0; slot < kImageEntryCount; ++slot)
      if (proof_recorded(image_.proof, slot)) return false;
    return true;
  }
  // Checks every piece of the payload of `slot` against the bytes now at
  // its place in `bytes`: 0 when all are the verified ones.
  int check_pieces(int slot, const std::string& bytes) const {
    // Offset and size come from the header as it was opened, so `bytes` must have the same layout
    // as the verified image.
    const ImageEntry& e = image_.header.entries[slot];
    // Steps by whole pieces, the last one shorter: a payload of 3 * kPieceSize + 77 bytes takes
    // four rounds. The first piece that fails ends the check, and an empty payload gives 0 without
    // checking anything.
    for (uint64_t at = 0; at < e.size; at += kPieceSize) {
      const size_t n = piece_length(e.size, at);
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + e.offset + at;
      int r = proof_check_piece(image_.proof, slot, at, data, n);
      if (r != 0) return r;
    }
    return 0;
  }

  // The order of these members matters: fault_ wraps root_ and installed_ installs fault_, so each
  // needs the one before it. Destruction runs backwards, so image_ goes while the platform it was
  // opened through still exists.
  TestKey key_ = make_key(1);
  imagetest::RootPlatform root_;
  testsupport::FaultPlatform fault_{&root_};
  testsupport::ScopedPlatform installed_{&fault_};
  ImageFile image_;
  char message_[kMessageBufferSize];
  SignatureCheck check_;
  std::string out_;
};

// An accepted image: the pass recorded keyed tags of every payload, which
// hold for the bytes verified and for nothing else; a file renamed over the
// path later is never read, and bytes changed in the file are caught.
TEST_F(SignedImageTest, AcceptsAnImageSignedByAnInstalledKeyAndRecordsItsPieces) {
  // With a second key in the ring, the verification has to find a.pub by the trailer's key id and
  // not just take the one key there is.
  install_key("b.pub", make_key(2));
  TestImage image;
  image.add(kEntryKer, "ker", pattern(3 * kPieceSize + 77, 2), 0x2D070050);
  image.add(kEntryFs, "fs", pattern(kPieceSize, 3), 0x2D070050);
  const std::string good = sign(image.bytes(), key_);
  put_image(good);
  ASSERT_EQ(enforce(), 0) << message_;
  EXPECT_TRUE(check_.enforced);
  EXPECT_EQ(check_.key_count, 2);
  EXPECT_TRUE(check_.signed_);
  EXPECT_TRUE(check_.valid);
  EXPECT_STREQ(check_.key_path, "/etc/update/keys/a.pub");
  EXPECT_EQ(out_, std::string("Signature of ") + kPath + " verified: key " + key_.id_hex() +
                      " (/etc/update/keys/a.pub)\n");
  EXPECT_TRUE(image_.proof.keyed);
  for (int slot : {kEntryKer, kEntryFs}) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(proof_recorded(image_.proof, slot));
    EXPECT_EQ(image_.proof.payloads[slot].crc, image.header.entries[slot].crc32);
    EXPECT_EQ(check_pieces(slot, good), 0);
    // Any one byte of any piece, and a piece cut short, fail.
    for (uint64_t at : {uint64_t{0}, uint64_t{kPieceSize - 1}, uint64_t{kPieceSize + 5}}) {
      // fs is exactly one piece long, so the offset in the second piece exists for the kernel
      // alone.
      if (at >= image.header.entries[slot].size) continue;
      std::string changed = good;
      changed[image.header.entries[slot].offset + at] ^= 1;
      EXPECT_EQ(check_pieces(slot, changed), kImageChanged) << at;
    }
    const auto* data =
        reinterpret_cast<const unsigned char*>(good.data()) + image.header.entries[slot].offset;
    // The bytes are right but one is missing: the length is part of what the tag proves.
    EXPECT_EQ(proof_check_piece(image_.proof, slot, 0, data, kPieceSize - 1), kImageChanged);
  }
  // A file renamed over the path: the run goes on reading what it verified.
  root_.put_file("/dev/shm/other.bin", sign(image.bytes() + std::string(2048, 'x'), key_));
  // rename swaps the directory entry, while the open descriptor stays on the old file. The
  // replacement is validly signed and 2048 bytes longer, so reading it by mistake would show in
  // the size and in the header comparison.
  ASSERT_EQ(rename(root_.host("/dev/shm/other.bin").c_str(), root_.host(kPath).c_str()), 0);
  std::string header(kImageHeaderSize, '\0');
  ASSERT_EQ(image_pread(image_, header.data(), header.size(), 0),
            static_cast<ssize_t>(header.size()));
  EXPECT_EQ(header, good.substr(0, kImageHeaderSize));
  EXPECT_EQ(image_.size(), good.size());
}

// Without a key the tags are CRC-32s: each piece is checked from the tag
// before it, any changed byte of any piece fails, and so does a piece
// served in place of another.
TEST_F(SignedImageTest, WithoutAKeyEveryPieceIsCheckedByItsCrc) {
  // Takes away the key that SetUp installed, so the image is handled as on a system without keys.
  testsupport::remove_tree(root_.host("/etc/update"));
  TestImage image;
  // (pattern() repeats every piece: each piece gets its own.)
  image.add(kEntryKer, "ker",
            pattern(kPieceSize, 2) + pattern(kPieceSize, 5) + pattern(kPieceSize + 77, 6),
            0x2D070050);
  const std::string good = image.bytes();
  put_image(good);
  image_open(kPath, &image_);
  CaptureStdout();
  // Without enforcement it is this CRC check that makes the pass and records the tags, so it must
  // come before any piece is checked.
  ASSERT_EQ(check_img_crc(&image_), 0);
  GetCapturedStdout();
  EXPECT_FALSE(image_.proof.keyed);
  EXPECT_EQ(image_.proof.payloads[kEntryKer].crc, image.header.entries[kEntryKer].crc32);
  EXPECT_EQ(check_pieces(kEntryKer, good), 0);
  const uint32_t offset = image.header.entries[kEntryKer].offset;
  // One byte in the first piece, one in the second, and the very last byte of the payload, which
  // lies in the short fourth piece.
  for (uint64_t at : {uint64_t{0}, uint64_t{kPieceSize + 1}, uint64_t{3 * kPieceSize + 76}}) {
    std::string changed = good;
    changed[offset + at] ^= 0x40;
    EXPECT_EQ(check_pieces(kEntryKer, changed), kImageChanged) << at;
  }
  // The first piece's bytes offered as the second.
  const auto* data = reinterpret_cast<const unsigned char*>(good.data()) + offset;
  // These are verified bytes of the same payload, so the check has to depend on the position of a
  // piece and not only on its content.
  EXPECT_EQ(proof_check_piece(image_.proof, kEntryKer, kPieceSize, data, kPieceSize),
            kImageChanged);
}

// A pass that records no tags (only the benchmark of the pass alone asks
// for it) still gives every payload's CRC-32, signed or not, and proves
// nothing: every later read of the image is refused.
TEST_F(SignedImageTest, APassWithoutTagsGivesTheCrcsAndRefusesEveryRead) {
  TestImage image;
  image.add(kEntryKer, "ker", pattern(2 * kPieceSize + 77, 2), 0x2D070050);
  image.add(kEntryFs, "fs", pattern(kPieceSize, 3), 0x2D070050);
  const std::string good = sign(image.bytes(), key_);
  put_image(good);
  // The keyed round has to come first, since the second one removes the key directory for good.
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed);
    if (!keyed) testsupport::remove_tree(root_.host("/etc/update"));
    image_open(kPath, &image_);
    // Has to be set between the opening and the pass, which decides while reading whether tags are
    // kept.
    image_.proof.record_tags = false;
    if (keyed) {
      CaptureStdout();
      ASSERT_EQ(enforce_image_signature(&image_, message_, &check_), 0) << message_;
      GetCapturedStdout();
    } else {
      CaptureStdout();
      // The image still carries its trailer here, but without keys the CRC check does not need it.
      ASSERT_EQ(check_img_crc(&image_), 0);
      GetCapturedStdout();
    }
    EXPECT_EQ(image_.proof.keyed, keyed);
    for (int slot : {kEntryKer, kEntryFs}) {
      ASSERT_TRUE(proof_recorded(image_.proof, slot));
      EXPECT_EQ(image_.proof.payloads[slot].crc, image.header.entries[slot].crc32);
      EXPECT_TRUE(image_.proof.payloads[slot].tags.empty());
      // A recorded CRC is not enough to vouch for a piece: with no tag to compare, even the
      // unchanged bytes are refused.
      EXPECT_EQ(check_pieces(slot, good), kImageChanged);
    }
    // Ends the marker rule that the keyed round installed; after the round without keys there is
    // none, and the call does nothing.
    end_signed_run();
  }
}

// A header changed between the image's opening and its verification is not
// the header the run would go on with: the image changed.
TEST_F(SignedImageTest, AHeaderChangedSinceTheOpeningIsAChangedImage) {
  TestImage image;
  image.add(kEntryKer, "ker", pattern(3000, 2), 0x2D070050);
  image.add(kEntryFs, "fs", pattern(5000, 3), 0x2D070050);
  const std::string good = sign(image.bytes(), key_);
  put_image(good);
  // The header and the file status are taken here; everything written afterwards is compared with
  // them.
  image_open(kPath, &image_);
  // Another writer of the same file, validly signed: other versions.
  image.header.entries[kEntryFs].version = 0x2D070051;
  const std::string other = sign(image.bytes(), key_);
  // With equal sizes the trailer is found where the opened status puts it. Its signature is valid
  // and by the same key, so what gives the change away is the comparison of the first chunk with
  // the header read at opening.
  ASSERT_EQ(other.size(), good.size());
  testsupport::write_file(root_.host(kPath), other);
  memset(message_, 0, sizeof(message_));
  testing::internal::CaptureStderr();
  EXPECT_EQ(enforce_image_signature(&image_, message_, &check_), kImageChanged);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kImageChangedLine);
  EXPECT_STREQ(message_, kImageChangedLine);
  // The pass stops before the signature is tried, so valid stays false although the new file is
  // properly signed.
  EXPECT_FALSE(check_.valid);
  EXPECT_TRUE(nothing_recorded());
}

// One change to a signed image, its key ring or its file.
struct Refusal {
  const char* what;
  // Makes the file's bytes from the unsigned image and the installed key, so a case can alter the
  // image before signing it or after.
  std::function<std::string(const std::string& image, const TestKey& key)> bytes;
  mode_t mode;
  // 0 leaves the file as put_image made it; any other value is given to chown as user and group.
  uid_t owner;
  int code;
  // Compared as the beginning of the message, so a case may give the whole line or only its start.
  const char* message;
};

// Inverts one bit, numbered from 0 for the lowest, so the result always differs from the input:
// bit 7 changes the byte by 0x80.
std::string flip(std::string bytes, size_t at, int bit = 0) {
  bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
  return bytes;
}

TEST_F(SignedImageTest, RefusesEachFlawWithItsOwnCodeAndLine) {
  const std::string image = release();
  // The length after signing, from which the cases count back into the trailer: size - 128 + 40
  // falls in the zeros, and size - 10 in the signature.
  const size_t size = image.size() + kTrailerSize;
  auto signed_by = [](const std::string& i, const TestKey& k) { return sign(i, k); };
  const Refusal cases[] = {
      {"unsigned", [](const std::string& i, const TestKey&) { return i; }, 0644, 0, kUnsignedImage,
       "Unsigned image: /dev/shm/img.bin ends in no signature trailer\n"},
      {"a trailer cut short",
       [](const std::string& i, const TestKey& k) {
         // Without its last byte the file's final 128 bytes begin one byte before the magic, so no
         // trailer is recognised.
         std::string s = sign(i, k);
         return s.substr(0, s.size() - 1);
       },
       0644, 0, kUnsignedImage, "Unsigned image: "},
      {"smaller than a header and a trailer",
       [](const std::string&, const TestKey& k) { return sign(std::string(2047, '\0'), k); }, 0644,
       0, kUnsignedImage, "Unsigned image: "},
      {"signed by another key",
       [](const std::string& i, const TestKey&) { return sign(i, make_key(9)); }, 0644, 0,
       kUnknownKey, "Unknown signing key: /dev/shm/img.bin is signed by key "},
      {"a bit of the key id",
       [size](const std::string& i, const TestKey& k) {
         // A changed key id names a key that is not installed, so this is refused before the pass
         // and not as a bad signature.
         return flip(sign(i, k), size - kTrailerSize + kKeyIdOffset + 3);
       },
       0644, 0, kUnknownKey, "Unknown signing key: "},
      {"a bit of the header",
       [](const std::string& i, const TestKey& k) { return flip(sign(i, k), 600); }, 0644, 0,
       kBadSignature,
       "Bad signature: /dev/shm/img.bin does not verify with /etc/update/keys/a.pub\n"},
      {"a bit of a payload",
       [](const std::string& i, const TestKey& k) { return flip(sign(i, k), 2048 + 5000, 7); },
       0644, 0, kBadSignature, "Bad signature: "},
      {"a bit of the padding",
       [](const std::string& i, const TestKey& k) { return flip(sign(i, k), 2048 + 2048 + 5000); },
       0644, 0, kBadSignature, "Bad signature: "},
      {"a bit of the trailer's zeros",
       [size](const std::string& i, const TestKey& k) {
         return flip(sign(i, k), size - kTrailerSize + 40);
       },
       0644, 0, kBadSignature, "Bad signature: "},
      {"a bit of the signature",
       [size](const std::string& i, const TestKey& k) { return flip(sign(i, k), size - 10); }, 0644,
       0, kBadSignature, "Bad signature: "},
      {"a payload entry reaching into the trailer, signed as it is",
       [](const std::string& i, const TestKey& k) {
         std::string s = i;
         ImageHeader h;
         decode_image_header(reinterpret_cast<const unsigned char*>(s.data()), &h);
         // fs is the last payload, so one byte more reaches the first byte of the trailer. The
         // image is signed after the change: its signature would verify, and the entry's range is
         // what refuses it.
         h.entries[kEntryFs].size += 1;
         encode_image_header(h, reinterpret_cast<unsigned char*>(s.data()));
         return sign(s, k);
       },
       0644, 0, kEntryInTrailer,
       "Entry in the trailer: entry 3 of /dev/shm/img.bin reaches into the signature trailer\n"},
      {"an unnamed entry reaching past the file",
       [](const std::string& i, const TestKey& k) {
         std::string s = i;
         ImageHeader h;
         decode_image_header(reinterpret_cast<const unsigned char*>(s.data()), &h);
         // The end is 0xFFFFFF00 + 0x200 = 0x100000100. Cut to 32 bits it would be 0x100 and look
         // as if it lay inside the file, so the range must be computed in 64 bits.
         h.entries[kEntryBld2].offset = 0xFFFFFF00u;
         h.entries[kEntryBld2].size = 0x200u;  // wraps in 32 bits
         encode_image_header(h, reinterpret_cast<unsigned char*>(s.data()));
         return sign(s, k);
       },
       0644, 0, kEntryInTrailer, "Entry in the trailer: entry 5 of "},
      {"writable by others", signed_by, 0646, 0, kUnsafeImage,
       "Unsafe image: /dev/shm/img.bin must be a regular file that root owns and only root may "
       "write\n"},
      {"writable by the group", signed_by, 0664, 0, kUnsafeImage, "Unsafe image: "},
      {"owned by another user", signed_by, 0644, 1000, kUnsafeImage, "Unsafe image: "},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.bytes(image, key_);
    put_image(bytes, c.mode);
    // Changing the owner takes root's rights; without them the case is reported as failed and
    // skipped, and the others still run.
    if (c.owner != 0 && chown(root_.host(kPath).c_str(), c.owner, c.owner) != 0) {
      ADD_FAILURE() << "cannot chown (these tests run as root)";
      continue;
    }
    EXPECT_EQ(enforce(), c.code);
    EXPECT_EQ(check_.code, c.code);
    // rfind with position 0 finds a match at the very start or none, which makes this a test for a
    // prefix.
    EXPECT_EQ(std::string(message_).rfind(c.message, 0), 0u) << message_;
    // A refusal is exactly one line, ended by its newline.
    EXPECT_EQ(std::count(message_, message_ + strlen(message_), '\n'), 1) << message_;
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(check_.valid);
    EXPECT_TRUE(nothing_recorded());
    // Closes the image's own descriptor first, so that one still counted below would have been
    // left open by the verification.
    image_.fd.reset();
    EXPECT_EQ(root_.open_files(), 0);
  }
}

TEST_F(SignedImageTest, AJunkKeyFileIsSkippedAndTheOthersStillServe) {
  install_key("b.pub", make_key(2));
  // Six digits instead of 64. The file is reported on stderr and left out of key_count, which
  // stays at the two usable keys.
  root_.put_file(std::string(kKeyDirectory) + "/c.pub", "c0ffee\n");
  put_image(sign(release(), key_));
  CaptureStderr();
  EXPECT_EQ(enforce(), 0) << message_;
  EXPECT_EQ(GetCapturedStderr(),
            "Key file /etc/update/keys/c.pub is skipped: it holds no key (64 hexadecimal digits "
            "on a line)\n");
  EXPECT_TRUE(check_.enforced);
  EXPECT_EQ(check_.key_count, 2);
  EXPECT_TRUE(image_.proof.keyed);
}

TEST_F(SignedImageTest, AKeyDirectoryWithoutAUsableKeyTurnsEveryImageAway) {
  for (const char* junk : {"", "c0ffee\n"}) {
    SCOPED_TRACE(junk);
    ASSERT_EQ(unlink(root_.host(std::string(kKeyDirectory) + "/a.pub").c_str()), 0);
    // The first round leaves the directory empty, the second puts one unusable file in it. Both
    // must refuse: a key directory that is there without a usable key does not switch the
    // enforcement off.
    if (junk[0] != '\0') root_.put_file(std::string(kKeyDirectory) + "/c.pub", junk);
    put_image(sign(release(), key_));
    CaptureStderr();
    EXPECT_EQ(enforce(), kBadKey);
    GetCapturedStderr();
    EXPECT_STREQ(message_, "Key directory /etc/update/keys holds no usable key\n");
    // enforced is set although no key was loaded, so a caller can tell this from a system without
    // keys.
    EXPECT_TRUE(check_.enforced);
    EXPECT_TRUE(nothing_recorded());
    // Put back so that the unlink at the start of the next round finds its file.
    install_key("a.pub", key_);
  }
}

// Not a test of the fixture, whose SetUp would install a key.
TEST(SignedImageOff, WithoutAKeyDirectoryNothingIsCheckedNorRecorded) {
  imagetest::RootPlatform root;
  root.put_file(kPath, release());  // unsigned
  // With keys installed, a file that anyone may write would be refused as unsafe; here neither the
  // mode nor the missing trailer matters.
  ASSERT_EQ(chmod(root.host(kPath).c_str(), 0666), 0);
  char message[kMessageBufferSize] = {};
  SignatureCheck check;
  ImageFile image;
  image_open(kPath, &image);
  // Forgets the reads of the opening, so that the list checked at the end holds those of
  // enforce_image_signature alone.
  root.read_sizes.clear();
  CaptureStdout();
  EXPECT_EQ(enforce_image_signature(&image, message, &check), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(check.enforced);
  EXPECT_STREQ(message, "");
  EXPECT_FALSE(image.proof.keyed);
  EXPECT_TRUE(root.read_sizes.empty());
}

// Payload layouts for the one pass: offsets off the 256-byte units, gaps,
// a payload read twice by two entries, all-0xFF units in every position.
TEST_F(SignedImageTest, TheOnePassGivesWhatTheCrcVerificationReads) {
  struct Layout {
    const char* what;
    std::function<void(TestImage*)> build;
  };
  const Layout layouts[] = {
      {"back to back",
       [](TestImage* i) {
         i->add(kEntryKer, "ker", pattern(3000, 4));
         i->add(kEntryFs, "fs", pattern(70000, 5));
       }},
      {"offsets off the units, with gaps, an erased unit straddling two reads",
       [](TestImage* i) {
         i->body = pattern(100, 6);
         std::string ker = pattern(200000, 7);
         // The run of 0xFF starts at 2048 + 100 + 63378 = 65526 and is 256 bytes long, so the
         // first 64 KiB read ends with 10 bytes of it and the next read starts with the other 246.
         ker.replace(65536 - 2048 - 100 - 10, 256, 256, '\xFF');  // unit at 65526 of the file
         i->add(kEntryKer, "ker", ker);
         i->body += pattern(33, 8);
         std::string fs = pattern(1000, 9);
         // 768 is three units of 256, and the 232 bytes left are the short last unit.
         fs.replace(768, 232, 232, '\xFF');  // only the last, short unit is erased
         i->add(kEntryFs, "fs", fs);
       }},
      {"two entries naming the same bytes, one of them unnamed",
       [](TestImage* i) {
         ImageEntry& ker = i->add(kEntryKer, "ker", pattern(5000, 10));
         ImageEntry copy = ker;
         memset(copy.name, 0, sizeof(copy.name));
         // Both entries cover the same offsets, so each chunk has to be fed to two recorders; the
         // copy has no name but is still recorded.
         i->header.entries[kEntryTool] = copy;
         i->add(kEntryFs, "fs", std::string(4096, '\xFF'));
       }},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    TestImage image;
    layout.build(&image);
    put_image(sign(image.bytes(), key_));
    PayloadCheck plain[kImageEntryCount];
    ImageFile unsigned_pass;
    image_open(kPath, &unsigned_pass);
    CaptureStdout();
    // The reference result: this object has not been through enforcement, so the CRC check has to
    // read the payloads itself.
    const int plain_result = check_img_crc_results(&unsigned_pass, plain);
    const std::string plain_out = GetCapturedStdout();
    ASSERT_EQ(plain_result, 0);

    ASSERT_EQ(enforce(), 0) << message_;
    // Forgets the reads of the verification, so that the CRC check below must show it works from
    // what the pass recorded.
    root_.read_sizes.clear();
    PayloadCheck pass[kImageEntryCount];
    CaptureStdout();
    EXPECT_EQ(check_img_crc_results(&image_, pass), plain_result);
    EXPECT_EQ(GetCapturedStdout(), plain_out);
    // Nothing is read again.
    EXPECT_TRUE(root_.read_sizes.empty());
    // Both passes recorded every payload, named or not, with the same
    // verified lengths and CRCs (the tags differ in kind).
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      EXPECT_EQ(proof_recorded(image_.proof, slot), proof_recorded(unsigned_pass.proof, slot));
      EXPECT_EQ(image_.proof.payloads[slot].verified, unsigned_pass.proof.payloads[slot].verified);
      EXPECT_EQ(image_.proof.payloads[slot].crc, unsigned_pass.proof.payloads[slot].crc);
    }
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      SCOPED_TRACE(slot);
      EXPECT_EQ(pass[slot].checked, plain[slot].checked);
      EXPECT_EQ(pass[slot].ok, plain[slot].ok);
      EXPECT_EQ(pass[slot].computed, plain[slot].computed);
      EXPECT_EQ(pass[slot].erased_unit, plain[slot].erased_unit);
    }
    // Each layout is a run of its own, with the marker rule installed anew.
    end_signed_run();
  }
}

TEST_F(SignedImageTest, AWrongCrcIsReportedAsWithoutASignature) {
  TestImage image;
  image.add(kEntryKer, "ker", pattern(3000, 4));
  // add returns the entry, whose CRC is spoiled before the image is signed. The signature covers
  // the wrong value and verifies.
  image.add(kEntryFs, "fs", pattern(5000, 5)).crc32 ^= 1;
  put_image(sign(image.bytes(), key_));
  // Enforcement accepts the image: it records the computed CRCs, and comparing them with the
  // header's is left to the CRC check below.
  ASSERT_EQ(enforce(), 0) << message_;
  testing::internal::CaptureStderr();
  CaptureStdout();
  EXPECT_EQ(check_img_crc(&image_), -1);
  GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "check_img_crc fs failed\n");
}

}  // namespace
