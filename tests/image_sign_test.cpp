// mkupfw's keys and signatures as processes, cross-checked with an
// independent Ed25519 implementation: the keys it makes, the trailers it
// appends, and its verification of images signed elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/ed25519_reference.h"
#include "tests/support/support.h"

namespace {

using testsupport::file_exists;
using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;
using testsupport::write_file;

// Drives mkupfw as a child process and judges it by exit status, exact output text and the files
// it leaves behind. The fixture writes two patterned payloads into a temporary directory, and
// pack() turns them into an image, signed or not depending on the extra arguments. Keys, images
// and signatures are then passed between the tool and reference::python in both directions, so an
// error in the tool's own Ed25519 code cannot cancel itself out. Tests using a key pair must run
// --keygen first, and all paths lie under the fixture's own dir_.
ProcessResult mkupfw(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("mkupfw")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The mask drops the file type bits, so a regular file with st_mode 0100600 compares as 0600.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Accepts 64 lowercase hex digits and one newline, 65 characters in all. The first character
// outside the digit set must be the newline at index 64; an uppercase digit or a second line
// fails.
bool hex_line(const std::string& text) {
  if (text.size() != 65 || text.back() != '\n') return false;
  return text.find_first_not_of("0123456789abcdef") == 64;
}

class MkupfwSignTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string data(5000, '\0');
    // The i / 255 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is (7936 + 1) mod 256 = 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 255);
    write_file(dir_ / "ker", data);
    write_file(dir_ / "fs", data.substr(0, 3001));
  }
  // The date is fixed, so two calls differ only in the output path and in extra. The signing test
  // relies on this when it compares a signed image with an unsigned one byte for byte. The status
  // is returned unchecked; callers assert it.
  ProcessResult pack(const std::string& out, const std::vector<std::string>& extra = {}) {
    // The payloads are patterns, not boot images: --force packs them.
    std::vector<std::string> args = {"-o",
                                     out,
                                     "--ai-mask",
                                     "1",
                                     "--date",
                                     "2024/5/10",
                                     "--force",
                                     "ker:45.8.0.2:" + dir_ / "ker",
                                     "fs:45.8.0.2:" + dir_ / "fs"};
    args.insert(args.end(), extra.begin(), extra.end());
    return mkupfw(args);
  }
  TempDir dir_;
};

TEST_F(MkupfwSignTest, KeygenWritesASeedOnlyTheOwnerReadsAndItsPublicKeyNeverOverwriting) {
  const std::string prefix = dir_ / "release";
  ProcessResult r = mkupfw({"--keygen", prefix});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string seed = read_file(prefix + ".key");
  const std::string pub = read_file(prefix + ".pub");
  EXPECT_TRUE(hex_line(seed)) << seed;
  EXPECT_TRUE(hex_line(pub)) << pub;
  // Exact comparison: any permission bit for group or others on the seed file fails.
  EXPECT_EQ(mode_of(prefix + ".key"), 0600u);
  EXPECT_EQ(mode_of(prefix + ".pub"), 0644u);
  // The public key is the seed's, by the independent implementation.
  ProcessResult derived = reference::python({"public", prefix + ".key"});
  ASSERT_EQ(derived.status, 0) << derived.err;
  // Compares whole outputs, final newline included, so both programs must print the key in the
  // same form.
  EXPECT_EQ(derived.out, pub);
  // A second key pair differs.
  ASSERT_EQ(mkupfw({"--keygen", dir_ / "other"}).status, 0);
  EXPECT_NE(read_file(dir_ / "other.key"), seed);

  // Nothing is overwritten, and a refused keygen writes neither file.
  r = mkupfw({"--keygen", prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkupfw: " + prefix + ".key exists: keys are never overwritten\n");
  EXPECT_EQ(read_file(prefix + ".key"), seed);
  // Only the .pub name is taken here. A keygen that wrote the seed before looking at the second
  // name would leave half.key behind.
  write_file(dir_ / "half.pub", "kept\n");
  r = mkupfw({"--keygen", dir_ / "half"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists(dir_ / "half.key"));
  EXPECT_EQ(read_file(dir_ / "half.pub"), "kept\n");
}

TEST_F(MkupfwSignTest, SignedImagesVerifyWithTheIndependentImplementationAndBack) {
  const std::string prefix = dir_ / "release";
  ASSERT_EQ(mkupfw({"--keygen", prefix}).status, 0);
  ASSERT_EQ(pack(dir_ / "plain.bin").status, 0);
  ProcessResult r = pack(dir_ / "signed.bin", {"--sign", prefix + ".key"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plain = read_file(dir_ / "plain.bin");
  const std::string signed_image = read_file(dir_ / "signed.bin");
  // The trailer follows the image as it is without one.
  ASSERT_EQ(signed_image.size(), plain.size() + 128);
  // With the size already known to be 128 bytes larger, an equal prefix shows that signing only
  // appends and alters no header field.
  EXPECT_EQ(signed_image.substr(0, plain.size()), plain);

  r = reference::python({"verify", prefix + ".pub", dir_ / "signed.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verified\n");
  r = mkupfw({"--verify", prefix + ".pub", dir_ / "signed.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 is a starts-with test; the key id that follows differs with each
  // generated key and cannot be spelled out.
  EXPECT_EQ(r.out.rfind(dir_ / "signed.bin" + ": signature verified with key ", 0), 0u) << r.out;
  // --info names the trailer's key id; an unsigned image's description has
  // no such line.
  const std::string id = r.out.substr(r.out.find("key ") + 4, 16);
  r = mkupfw({"--info", dir_ / "signed.bin"});
  // The id was cut from the --verify output: 16 characters, starting 4 past the first "key ". Both
  // commands must therefore name the same key. The leading newline pins the text to the start of a
  // line.
  EXPECT_NE(
      r.out.find("\nsigned   key " + id + " (the last 128 bytes; mkupfw --verify checks it)\n"),
      std::string::npos)
      << r.out;
  // The bare word would also match "unsigned", so the description may contain neither.
  EXPECT_EQ(mkupfw({"--info", dir_ / "plain.bin"}).out.find("signed"), std::string::npos);

  // An image signed by the independent implementation verifies in the tool.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Signs plain.bin in place and prints the public key, which becomes reference.pub. From here on
  // the file carries a trailer, while the string plain still holds the unsigned bytes.
  r = reference::python({"sign", seed, dir_ / "plain.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir_ / "reference.pub", r.out);
  r = mkupfw({"--verify", dir_ / "reference.pub", dir_ / "plain.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  // ... and is refused by the tool's key, and with one bit changed.
  r = mkupfw({"--verify", prefix + ".pub", dir_ / "plain.bin"});
  EXPECT_EQ(r.status, 1);
  // A wrong key is told apart from a damaged image: the message names the signing key and gives
  // -49, where the spoiled image below gives -50.
  EXPECT_NE(r.err.find("is signed by key "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(update refuses it with -49)"), std::string::npos) << r.err;
  std::string spoiled = read_file(dir_ / "plain.bin");
  // Flips a single bit and leaves the key id alone, so the failure must be reported as a bad
  // signature and not as a different key.
  spoiled[3000] = static_cast<char>(spoiled[3000] ^ 0x10);
  write_file(dir_ / "spoiled.bin", spoiled);
  r = mkupfw({"--verify", dir_ / "reference.pub", dir_ / "spoiled.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkupfw: Bad signature: " + dir_ / "spoiled.bin" + " does not verify with " +
                       dir_ / "reference.pub" + " (update refuses it with -50)\n");
  r = reference::python({"verify", dir_ / "reference.pub", dir_ / "spoiled.bin"});
  EXPECT_NE(r.status, 0);
}

TEST_F(MkupfwSignTest, RefusesUnusableKeysAndArguments) {
  // none.key is deliberately never created: one case covers a file with unusable content, the
  // other a file that cannot be opened.
  write_file(dir_ / "bad.key", "not a key\n");
  // A key that cannot be used fails the work (1); arguments that do not go
  // together are a usage error (2).
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--sign", dir_ / "bad.key",
        "fs:1.2.3.4"},
       1,
       dir_ / "bad.key" + " holds no key (64 hexadecimal digits on the first line)"},
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--sign", dir_ / "none.key",
        "fs:1.2.3.4"},
       1,
       "cannot read " + dir_ / "none.key" + ": No such file or directory"},
      {{"--keygen", dir_ / "k", "fs:1.2.3.4"},
       2,
       "--keygen PREFIX takes no other arguments (see 'mkupfw --help')"},
      {{"--verify", dir_ / "k.pub"},
       2,
       "--verify PREFIX.pub takes one IMAGE and no other arguments (see 'mkupfw --help')"},
  };
  for (const Case& c : cases) {
    ProcessResult r = mkupfw(c.args);
    EXPECT_EQ(r.status, c.status);
    // Equality with the whole of stderr means no second message may accompany the expected one.
    EXPECT_EQ(r.err, "mkupfw: " + c.error + "\n");
    // A key failure must not leave an image behind, not even a partial one.
    EXPECT_FALSE(file_exists(dir_ / "x.bin"));
  }
}

}  // namespace
