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

// Runs the mkupfw tool and judges it by exit status, by the text it prints and by the files it
// leaves, with a Python Ed25519 program on the other side of the exchange. The fixture's SetUp()
// writes two payloads, pack() turns them into an image through mkupfw(), and key_digits() and
// mode_of() inspect key files. Keys, images and altered copies pass from step to step as files in
// dir_, so order inside a test matters: a key is made before it signs, and an image is signed
// before it is verified.
ProcessResult mkupfw(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("mkupfw")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so comparing with 0600
  // also shows that none of those is set.
  return st.st_mode & 07777;
}

// The digits of a key file that starts with `header`'s line, then 64
// lower-case hexadecimal digits and a newline; "" when it is not one.
std::string key_digits(const std::string& text, const std::string& header) {
  const std::string lead = header + "\n";
  if (text.rfind(lead, 0) != 0) return "";
  const std::string rest = text.substr(lead.size());
  // 64 digits and the newline make 65 characters, so a second line or a missing final newline is
  // refused here.
  if (rest.size() != 65 || rest.back() != '\n') return "";
  // The first character that is no digit has to be the newline at index 64; an upper-case digit at
  // index 10 would give 10 and be refused.
  if (rest.find_first_not_of("0123456789abcdef") != 64) return "";
  return rest.substr(0, 64);
}

// Gives "" when the file lacks the secret key header or has malformed digits, as key_digits()
// does.
std::string seed_of(const std::string& key_file) {
  return key_digits(read_file(key_file), "upfw ed25519 secret key");
}

class MkupfwSignTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string data(5000, '\0');
    // i * 31 alone repeats every 256 bytes in its low byte; i / 255 shifts each stretch, so byte 0
    // is 0 but byte 256 is 1. Data moved by 256 bytes therefore does not look the same.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 255);
    write_file(dir_ / "ker", data);
    // The second payload is a prefix of the first with an odd length, so the two differ in size
    // and neither ends on the same boundary.
    write_file(dir_ / "fs", data.substr(0, 3001));
  }
  // The date is fixed so that two calls with the same options can be compared byte for byte; the
  // signing test relies on this. In the payload arguments, / binds tighter than +, so the path is
  // built first and then appended to the name and version.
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
    // The extra options land after the payload arguments, so these tests also need the tool to
    // accept options in that position.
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
  const std::string seed_hex = key_digits(seed, "upfw ed25519 secret key");
  const std::string pub_hex = key_digits(pub, "upfw ed25519 public key");
  // An empty string means key_digits() rejected the layout, so this checks header, digit count,
  // letter case and final newline at once.
  EXPECT_NE(seed_hex, "") << seed;
  EXPECT_NE(pub_hex, "") << pub;
  EXPECT_EQ(mode_of(prefix + ".key"), 0600u);
  EXPECT_EQ(mode_of(prefix + ".pub"), 0644u);
  // The public key is the seed's, by the independent implementation.
  ProcessResult derived = reference::python({"public", prefix + ".key"});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, pub_hex + "\n");
  // A second key pair differs.
  ASSERT_EQ(mkupfw({"--keygen", dir_ / "other"}).status, 0);
  // Whole files are compared; as both have the same header, only the digits can make them differ.
  EXPECT_NE(read_file(dir_ / "other.key"), seed);

  // Nothing is overwritten, and a refused keygen writes neither file.
  r = mkupfw({"--keygen", prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkupfw: " + prefix + ".key exists: keys are never overwritten\n");
  EXPECT_EQ(read_file(prefix + ".key"), seed);
  // Only the public half exists here, so the tool has to notice it before leaving a secret key
  // behind. The text is no key, which shows that mere existence is enough for the refusal.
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
  // Both pack() calls differ only in --sign, so any difference before the last 128 bytes would
  // come from signing.
  EXPECT_EQ(signed_image.substr(0, plain.size()), plain);

  r = reference::python({"verify", prefix + ".pub", dir_ / "signed.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verified epoch 0\n");
  r = mkupfw({"--verify", prefix + ".pub", dir_ / "signed.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 matches only at the start of the output, so this is a prefix test that
  // leaves the key id open.
  EXPECT_EQ(r.out.rfind(dir_ / "signed.bin" + ": signature verified with key ", 0), 0u) << r.out;
  // --info names the trailer's key id; an unsigned image's description has
  // no such line.
  const std::string id = r.out.substr(r.out.find("key ") + 4, 16);
  r = mkupfw({"--info", dir_ / "signed.bin"});
  EXPECT_NE(
      r.out.find("\nsigned   key " + id + " (the last 128 bytes; mkupfw --verify checks it)\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nepoch    0\n"), std::string::npos) << r.out;
  EXPECT_EQ(mkupfw({"--info", dir_ / "plain.bin"}).out.find("signed"), std::string::npos);
  EXPECT_EQ(mkupfw({"--info", dir_ / "plain.bin"}).out.find("epoch"), std::string::npos);

  // The epoch is signed with the rest, read the same way by both.
  ASSERT_EQ(pack(dir_ / "epoch.bin", {"--sign", prefix + ".key", "--epoch", "4000000001"}).status,
            0);
  r = reference::python({"verify", prefix + ".pub", dir_ / "epoch.bin"});
  // 4000000001 is above 2147483647 but fits in 32 unsigned bits, so reading the epoch as a signed
  // number on either side would show here.
  EXPECT_EQ(r.out, "verified epoch 4000000001\n") << r.err;
  EXPECT_NE(mkupfw({"--info", dir_ / "epoch.bin"}).out.find("\nepoch    4000000001\n"),
            std::string::npos);
  EXPECT_EQ(mkupfw({"--verify", prefix + ".pub", dir_ / "epoch.bin"}).status, 0);
  std::string lowered = read_file(dir_ / "epoch.bin");
  // The trailer starts 128 bytes before the end and the epoch's low byte is 16 bytes into it.
  // 4000000001 is 0xEE6B2801, so clearing that byte gives 4000000000. An epoch divisible by 256
  // would be left unchanged and the check would prove nothing.
  lowered[lowered.size() - 128 + 16] = 0;  // the epoch's low byte
  write_file(dir_ / "lowered.bin", lowered);
  r = mkupfw({"--verify", prefix + ".pub", dir_ / "lowered.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(update refuses it with -50)"), std::string::npos) << r.err;

  // A secret key of bare digits (as keys were written before) still signs.
  write_file(dir_ / "bare.key", seed_of(prefix + ".key") + "\n");
  ASSERT_EQ(pack(dir_ / "bare.bin", {"--sign", dir_ / "bare.key"}).status, 0);
  // Ed25519 signatures are deterministic: the same seed over the same image gives the same bytes,
  // so equality shows that the bare digits were read as the same key.
  EXPECT_EQ(read_file(dir_ / "bare.bin"), signed_image);

  // An image signed by the independent implementation verifies in the tool.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Signs plain.bin in place with epoch 9 and prints the public key file. From here on the file
  // has a trailer, so the checks on the unsigned image must stay above; the string plain still
  // holds the old bytes.
  r = reference::python({"sign", seed, dir_ / "plain.bin", "9"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir_ / "reference.pub", r.out);
  r = mkupfw({"--verify", dir_ / "reference.pub", dir_ / "plain.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(mkupfw({"--info", dir_ / "plain.bin"}).out.find("\nepoch    9\n"), std::string::npos);
  // ... and is refused by the tool's key, and with one bit changed.
  r = mkupfw({"--verify", prefix + ".pub", dir_ / "plain.bin"});
  // The image is intact but the key is another one, which is reported as -49; altered content
  // under the right key gives -50 instead.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is signed by key "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(update refuses it with -49)"), std::string::npos) << r.err;
  std::string spoiled = read_file(dir_ / "plain.bin");
  // The exclusive or changes the byte whatever it held, which storing a fixed value would not
  // guarantee.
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
  write_file(dir_ / "bad.key", "not a key\n");
  ASSERT_EQ(mkupfw({"--keygen", dir_ / "r"}).status, 0);
  const std::string pub = dir_ / "r.pub";
  const std::string secret = dir_ / "r.key";
  // Each key under the other's name.
  write_file(dir_ / "public-named.key", read_file(pub));
  // These two copies have a name that fits the option and content that does not, so only the check
  // of the first line can refuse them.
  write_file(dir_ / "secret-named.pub", read_file(secret));
  // This image is never created. The --verify rows still expect a complaint about the key, so the
  // key's kind has to be checked before the image is read.
  const std::string no_image = dir_ / "none.bin";
  // A key that cannot be used fails the work (1); arguments that do not go
  // together are a usage error (2).
  struct Case {
    // The two bad epochs lie just outside the range: 4294967296 is 2^32 and would become 0 if cut
    // to 32 bits, while -1 would wrap to 4294967295.
    std::vector<std::string> args;
    int status;
    // Holds the message without the "mkupfw: " prefix and the newline, which the loop adds.
    std::string error;
  } cases[] = {
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--sign", dir_ / "bad.key",
        "fs:1.2.3.4"},
       1,
       dir_ / "bad.key" + " holds no key (64 hexadecimal digits on a line)"},
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--sign", pub, "fs:1.2.3.4"},
       2,
       "--sign needs a secret key, and " + pub +
           " is a public key (its name ends in .pub) (see 'mkupfw --help')"},
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--sign", dir_ / "public-named.key",
        "fs:1.2.3.4"},
       2,
       "--sign needs a secret key, and " + dir_ / "public-named.key" +
           " is a public key (its first line says so) (see 'mkupfw --help')"},
      {{"--verify", secret, no_image},
       2,
       "--verify needs a public key, and " + secret +
           " is a secret key (its name ends in .key) (see 'mkupfw --help')"},
      {{"--verify", dir_ / "secret-named.pub", no_image},
       2,
       "--verify needs a public key, and " + dir_ / "secret-named.pub" +
           " is a secret key (its first line says so) (see 'mkupfw --help')"},
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--epoch", "3", "fs:1.2.3.4"},
       2,
       "--epoch is carried by the signature: give --sign KEY too (see 'mkupfw --help')"},
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--sign", secret, "--epoch",
        "4294967296", "fs:1.2.3.4"},
       2,
       "bad epoch (0 to 4294967295): 4294967296 (see 'mkupfw --help')"},
      {{"-o", dir_ / "x.bin", "--ai-mask", "1", "--force", "--sign", secret, "--epoch", "-1",
        "fs:1.2.3.4"},
       2,
       "bad epoch (0 to 4294967295): -1 (see 'mkupfw --help')"},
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
    // Adds the expected message to a failure's report, which tells the rows apart, as they all run
    // through the same lines.
    SCOPED_TRACE(c.error);
    ProcessResult r = mkupfw(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so an additional warning or a second message fails
    // the row as well.
    EXPECT_EQ(r.err, "mkupfw: " + c.error + "\n");
    // The rows share this output name and nothing removes it between them, so a file left by one
    // row also fails those after it; look at the first failure.
    EXPECT_FALSE(file_exists(dir_ / "x.bin"));
  }
}

}  // namespace
