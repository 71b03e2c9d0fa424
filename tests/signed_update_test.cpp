// Whole runs of update -u and -a on simulated boards that hold public keys:
// a signed image installs and boots; every flaw of an image, its file or the
// keys is refused before the gate with its own code and line, the log
// written, the flash untouched; the file that was verified is the one
// written; a board without keys takes signed and unsigned images as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "image/image_test_signing.h"
#include "image/signature.h"
#include "tests/ed25519_reference.h"
#include "tests/upgrade_board.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;
using upgrade_test::Board;
using upgrade_test::expected_log;
using upgrade_test::ImageSpec;
using upgrade_test::pack;
using upgrade_test::ProcessResult;
using upgrade_test::Release;

// Bytes 1048576 up to 2097152 of nand.bin, so the environment comparisons below look at this one
// MiB and not at the kernel or filesystem banks.
constexpr uint64_t kEnvStart = 1u << 20;  // env1 and env2 of the default board
constexpr size_t kEnvBytes = 1u << 20;
// The map holds one byte per page, so a byte offset in the flash divided by kPage is an index into
// nand.map.
constexpr size_t kPage = 2048;

// The flash bytes and page states of both environment copies.
std::string environment_flash(const Board& board) {
  std::string data = read_file(board.dir() + "/nand.bin");
  std::string map = read_file(board.dir() + "/nand.map");
  std::string out;
  // substr throws when its start lies past the end of the string, so the size is checked first; a
  // file that is too short adds nothing to the result.
  if (data.size() >= kEnvStart + kEnvBytes) out = data.substr(kEnvStart, kEnvBytes);
  // The same range counted in pages: 1048576 / 2048 = 512, so map bytes 512 to 1023. With them in
  // the string, a page state that changes shows up even where the data bytes stay equal.
  if (map.size() >= (kEnvStart + kEnvBytes) / kPage)
    out += map.substr(kEnvStart / kPage, kEnvBytes / kPage);
  return out;
}

// The text without the address that "map_base=0x..." shows.
std::string without_map_address(const std::string& text) {
  const std::string lead = "map_base=0x";
  std::string out = text;
  // The lead itself stays in the text, so the search goes on one character further, or it would
  // find the same place forever. As an example, "map_base=0x7f30 ok" becomes "map_base=0x ok".
  for (size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at + 1)) {
    size_t end = out.find_first_not_of("0123456789abcdef", at + lead.size());
    // When the digits run to the end of the text, end is npos; the count is then larger than what
    // is left, and erase stops at the end of the string.
    out.erase(at + lead.size(), end - at - lead.size());
  }
  return out;
}

// Works on its own copy of the bytes. XOR with 0x04 turns over exactly one bit, so the byte is
// sure to differ and the length stays the same; at() throws on an offset outside the image instead
// of writing past it.
std::string flip(std::string bytes, size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x04);
  return bytes;
}

// Each test gets its own fixture and with it two new key pairs, a and b. The .key files sign
// images through spec() and pack(), the .pub files are given to a Board as installed keys, and a
// test chooses which of them match.
class SignedUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    // The argument is a path without an extension; the tests then use a.key and a.pub beside it. A
    // fatal failure in SetUp keeps the test body from running, so no test starts without its keys.
    ASSERT_EQ(upgrade_test::run({upgrade_test::tool("mkupfw"), "--keygen", keys_ / "a"}).status, 0);
    ASSERT_EQ(upgrade_test::run({upgrade_test::tool("mkupfw"), "--keygen", keys_ / "b"}).status, 0);
  }
  std::string key(const std::string& name) const { return keys_ / name; }
  // An empty sign_key gives an unsigned image. The date is later than that of the release a new
  // board runs (2023/5/10), so the date rule does not refuse this image; a test that wants that
  // refusal sets an older date itself.
  static ImageSpec spec(const std::string& tag, const std::string& sign_key) {
    ImageSpec s;
    s.tag = tag;
    s.version = "45.7.0.81";
    s.date = "2024/5/10";
    s.sign_key = sign_key;
    return s;
  }
  testsupport::TempDir keys_;
};

TEST_F(SignedUpdateTest, ASignedImageInstallsAndBoots) {
  Board board({"--key", key("a.pub")});
  const Release rel = pack(board, spec("R2", key("a.key")));
  ProcessResult r = board.update({"-u", rel.image});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The text is compared only up to "key ", because the key pair is new in each run and its id is
  // not known here.
  EXPECT_NE(r.out.find("Signature of " + rel.image + " verified: key "), std::string::npos);
  EXPECT_EQ(board.log(), expected_log(0, "update success!\n"));
  upgrade_test::Boot boot = board.boot();
  ASSERT_TRUE(boot.ok) << boot.text;
  EXPECT_EQ(boot.kernel_bank, 2);
  EXPECT_EQ(boot.rootfs, rel.rootfs_name);
}

// The board starts in bank 1, so the first image goes to bank 2 and, once that is booted, the
// second one goes to bank 1. Key b signs the first and key a the second, so both installed keys
// have to serve.
TEST_F(SignedUpdateTest, ImagesSignedByEitherOfTwoKeysInstall) {
  Board board({"--key", key("a.pub"), "--key", key("b.pub")});
  Release first = pack(board, spec("R2", key("b.key")));
  ASSERT_EQ(board.update({"-u", first.image}).status, 0);
  ASSERT_EQ(board.boot().rootfs, first.rootfs_name);
  ImageSpec next = spec("R3", key("a.key"));
  // Only the tag, the version and the key change. The date stays that of the release now running,
  // so the run also relies on an equal date passing the gate.
  next.version = "45.7.0.82";
  Release second = pack(board, next);
  ProcessResult r = board.update({"-u", second.image});
  ASSERT_EQ(r.status, 0) << r.err;
  upgrade_test::Boot boot = board.boot();
  EXPECT_EQ(boot.kernel_bank, 1);
  EXPECT_EQ(boot.rootfs, second.rootfs_name);
}

TEST_F(SignedUpdateTest, AnImageSignedByTheIndependentImplementationInstalls) {
  ImageSpec unsigned_spec = spec("R2", "");
  testsupport::TempDir scratch;
  // Packed without a signature in a directory outside any board, because the other implementation
  // has to add the trailer before a board sees the image.
  Release rel = pack(scratch, scratch.path(), unsigned_spec);
  // The signer changes the image file in place and prints the public key, which is stored below as
  // a key file. The board is made only after that, since --key needs the file to exist.
  ProcessResult signer = reference::python(
      {"sign", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", rel.host_image});
  ASSERT_EQ(signer.status, 0) << signer.err;
  write_file(scratch / "reference.pub", signer.out);
  Board board({"--key", scratch / "reference.pub"});
  testsupport::make_dirs(board.root("/dev/shm"));
  // rel.image is the path as the board sees it and rel.host_image the file on the host; this image
  // was packed elsewhere, so its bytes are copied to the place that the update is told to read.
  write_file(board.root(rel.image), read_file(rel.host_image));
  ProcessResult r = board.update({"-u", rel.image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(board.boot().rootfs, rel.rootfs_name);
}

// One flaw of an image, its file or the board's keys, and what it is refused with.
struct Flaw {
  const char* what;
  // Runs after the image is packed and before the update, and may change the image file on the
  // host or the board's key directory.
  std::function<void(const Board& board, const Release& rel)> spoil;
  // The negative code as the log records it; the process can only return its low eight bits, so
  // -48 is seen as exit status 208.
  int code;
  std::string message;  // the line, with %s for the image path
};

// Replaces the first %s only and returns a text without one unchanged, so messages that name no
// path can go through it too.
std::string with_path(const std::string& message, const std::string& path) {
  std::string out = message;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, path);
  return out;
}

TEST_F(SignedUpdateTest, EveryFlawIsRefusedBeforeTheGateAndChangesNothing) {
  const std::string a_key = key("a.key");
  const std::string b_key = key("b.key");
  auto rewrite = [](const Board&, const Release& rel,
                    const std::function<std::string(const std::string&)>& change) {
    write_file(rel.host_image, change(read_file(rel.host_image)));
  };
  // Packs the same release again with another key, or with none, and puts its bytes in place of
  // the board's image. The path and the Release stay valid, so only the signature tells the two
  // images apart.
  auto repack = [&](const Board&, const Release& rel, const std::string& sign_key) {
    testsupport::TempDir scratch;
    Release other = pack(scratch, scratch.path(), spec("R2", sign_key));
    write_file(rel.host_image, read_file(other.host_image));
  };
  // The last 128 bytes of a signed image. The offsets below count from there: the key id is hit at
  // byte 12 of the trailer, the signature at the last byte of the file.
  const size_t trailer = 128;
  const std::vector<Flaw> flaws = {
      {"unsigned", [&](const Board& b, const Release& rel) { repack(b, rel, ""); }, -48,
       "Unsigned image: %s ends in no signature trailer\n"},
      {"signed by another key", [&](const Board& b, const Release& rel) { repack(b, rel, b_key); },
       -49, "Unknown signing key: %s is signed by key KEYID, which is not installed\n"},
      {"one bit of the header",
       [&](const Board& b, const Release& rel) {
         // Byte 2 * 80 + 8 = 168 of the file, inside the header. The expected code is that of a
         // bad signature, so the header has to be covered by it.
         rewrite(b, rel, [](const std::string& s) { return flip(s, 2 * 80 + 8); });
       },
       -50, "Bad signature: %s does not verify with /etc/update/keys/a.pub\n"},
      {"one bit of a payload",
       [&](const Board& b, const Release& rel) {
         rewrite(b, rel,
                 [&](const std::string& s) { return flip(s, rel.header.entries[3].offset + 777); });
       },
       -50, "Bad signature: %s does not verify with /etc/update/keys/a.pub\n"},
      {"one bit of the padding",
       [&](const Board& b, const Release& rel) {
         // The kernel payload of 300000 bytes is padded to 301056.
         rewrite(b, rel, [&](const std::string& s) {
           // Byte 300500 lies between the end of the payload and the end of its padding. No
           // payload byte changes, so this case holds only while the signature covers the filling
           // as well.
           return flip(s, rel.header.entries[2].offset + 300500);
         });
       },
       -50, "Bad signature: %s does not verify with /etc/update/keys/a.pub\n"},
      {"one bit of the trailer's key id",
       [&](const Board& b, const Release& rel) {
         // The changed id names no installed key, and the expected code is -49 and not -50: the
         // key is looked up by its id before any signature is verified.
         rewrite(b, rel, [&](const std::string& s) { return flip(s, s.size() - trailer + 12); });
       },
       -49, "Unknown signing key: %s is signed by key KEYID, which is not installed\n"},
      {"one bit of the signature",
       [&](const Board& b, const Release& rel) {
         rewrite(b, rel, [&](const std::string& s) { return flip(s, s.size() - 1); });
       },
       -50, "Bad signature: %s does not verify with /etc/update/keys/a.pub\n"},
      {"a trailer cut short",
       [&](const Board& b, const Release& rel) {
         // With three bytes gone, the last 128 bytes of the file no longer line up with the
         // trailer, so the image counts as unsigned and not as badly signed.
         rewrite(b, rel, [](const std::string& s) { return s.substr(0, s.size() - 3); });
       },
       -48, "Unsigned image: %s ends in no signature trailer\n"},
      {"a payload entry reaching into the trailer",
       [&](const Board& b, const Release& rel) {
         rewrite(b, rel, [&](const std::string& s) {
           // Works on a copy of the header, as rel is still needed. The new header would no longer
           // match the signature either, so expecting -53 and not -50 also fixes the order: the
           // bounds of the entries are checked before the signature.
           ImageHeader h = rel.header;
           h.entries[kEntryFs].size += 64;
           std::string out = s;
           encode_image_header(h, reinterpret_cast<unsigned char*>(out.data()));
           return out;
         });
       },
       -53, "Entry in the trailer: entry 3 of %s reaches into the signature trailer\n"},
      {"an image writable by others",
       [&](const Board&, const Release& rel) { chmod(rel.host_image.c_str(), 0646); }, -52,
       "Unsafe image: %s must be a regular file that root owns and only root may write\n"},
      {"a key directory without a key",
       [&](const Board& b, const Release&) {
         // The directory itself stays. An empty key directory must refuse images with -51 and must
         // not be taken for a board without keys, which would install unsigned ones.
         ASSERT_EQ(unlink(b.root("/etc/update/keys/a.pub").c_str()), 0);
       },
       -51, "Key directory /etc/update/keys holds no usable key\n"},
  };
  for (const Flaw& flaw : flaws) {
    // Each pair of flaw and option gets a new board and a newly packed image, so 11 flaws make 22
    // separate runs and no spoiled file carries over to the next.
    for (const char* option : {"-u", "-a"}) {
      SCOPED_TRACE(std::string(flaw.what) + " with " + option);
      Board board({"--key", key("a.pub")});
      const Release rel = pack(board, spec("R2", a_key));
      flaw.spoil(board, rel);
      // Taken after the flaw is in place and just before the update, so that a difference later
      // can only come from the update run.
      const std::string flash = environment_flash(board);
      ProcessResult r = board.update({option, rel.image});
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, flaw.code & 0xFF);
      std::string line = with_path(flaw.message, rel.image);
      size_t id = line.find("KEYID");
      if (id != std::string::npos) {
        // Whatever key id the trailer names: 16 hexadecimal digits.
        ASSERT_GE(r.err.size(), id + 16);
        // The text before KEYID is fixed, so the id starts at the same position in both strings.
        // Only its 16 characters are taken from the real output; all the rest of the line still
        // has to match exactly.
        line.replace(id, 5, r.err.substr(id, 16));
      }
      EXPECT_EQ(r.err, line);
      // Neither the start of the update nor the date line of the gate may appear, which shows that
      // the refusal came before both.
      EXPECT_EQ(r.out.find("Begin update"), std::string::npos);
      EXPECT_EQ(r.out.find("==date:"), std::string::npos) << "the gate ran";
      EXPECT_EQ(board.log(), expected_log(flaw.code, line));
      EXPECT_EQ(environment_flash(board), flash);
      EXPECT_TRUE(board.commands().empty());
      EXPECT_FALSE(file_exists(board.root("/dev/shm/update")));
      upgrade_test::Boot boot = board.boot_preview();
      EXPECT_TRUE(boot.ok) << boot.text;
      EXPECT_EQ(boot.kernel_bank, 1);
      EXPECT_EQ(boot.root_bank, 1);
    }
  }
}

// What the board's key directory holds, and whether an image signed by
// key a (or, where an attacker planted one, by key b) installs.
struct KeySetup {
  const char* what;
  // keys is the host path of the board's key directory, which already holds a.pub when this runs.
  std::function<void(const Board& board, const std::string& keys)> make;
  // Key b is never given to the Board, so such an image could install only if the b.pub that make
  // adds were accepted.
  bool signed_by_b;
  // The exit status as the shell sees it: 205 is -51 and 207 is -49, each cut to eight bits.
  int status;       // 0: installs
  std::string err;  // the whole of standard error ("" for none)
};

TEST_F(SignedUpdateTest, OnlyUsableKeysOfRootsServeAndNoUsableKeyRefusesEveryImage) {
  const std::string a_pub = read_file(key("a.pub"));
  const std::string b_pub = read_file(key("b.pub"));
  const std::string dir = "/etc/update/keys";
  // Builds the line for a key file that is passed over. Such a file does not end the run by
  // itself; the remaining keys decide whether the image is refused.
  auto skipped = [&](const std::string& name, const std::string& why) {
    return "Key file " + dir + "/" + name + " is skipped: " + why + "\n";
  };
  const std::string not_roots = "it must be a regular file that root owns and only root may write";
  const std::string no_usable = "Key directory /etc/update/keys holds no usable key\n";
  const std::vector<KeySetup> setups = {
      {"a world-writable key directory with the attacker's key",
       [&](const Board&, const std::string& keys) {
         write_file(keys + "/b.pub", b_pub);
         // The fault is in the directory and not in a file, so the directory is refused as a
         // whole: a.pub inside it does not serve either, and the code is 205 and not 207.
         ASSERT_EQ(chmod(keys.c_str(), 0777), 0);
       },
       true, 205,
       "Key directory /etc/update/keys must be a directory that root owns and only root may "
       "write\n"},
      {"a key file owned by another user",
       [&](const Board&, const std::string& keys) {
         write_file(keys + "/b.pub", b_pub);
         // Giving a file to another user needs root, so these tests have to run as root.
         ASSERT_EQ(chown((keys + "/b.pub").c_str(), 65534, 65534), 0);
       },
       true, 207,
       skipped("b.pub", not_roots) +
           "Unknown signing key: %s is signed by key KEYID, which is not installed\n"},
      {"a symlinked key file",
       [&](const Board& b, const std::string& keys) {
         write_file(b.root("/tmp/b.pub"), b_pub);
         // The target is written as a path on the board, while b.pub itself is put under the
         // board's root; the link must be refused because it is a link, whatever it leads to.
         ASSERT_EQ(symlink("/tmp/b.pub", (keys + "/b.pub").c_str()), 0);
       },
       true, 207,
       skipped("b.pub", not_roots) +
           "Unknown signing key: %s is signed by key KEYID, which is not installed\n"},
      {"a hard-linked key file",
       [&](const Board& b, const std::string& keys) {
         write_file(b.root("/tmp/b.pub"), b_pub);
         // The second name makes the link count 2. A hard link is a regular file with the owner
         // and mode of the first name, so only that count tells it from a proper key file.
         ASSERT_EQ(link(b.root("/tmp/b.pub").c_str(), (keys + "/b.pub").c_str()), 0);
       },
       true, 207,
       skipped("b.pub", not_roots) +
           "Unknown signing key: %s is signed by key KEYID, which is not installed\n"},
      {"an empty key directory",
       [&](const Board&, const std::string& keys) {
         ASSERT_EQ(unlink((keys + "/a.pub").c_str()), 0);
       },
       false, 205, no_usable},
      {"a dangling link for the key directory",
       [&](const Board&, const std::string& keys) {
         std::filesystem::remove_all(keys);
         // The path still exists as a link but leads nowhere. Opening it fails as for a missing
         // directory, yet it must not be read as a board without keys.
         ASSERT_EQ(symlink("/etc/update/gone", keys.c_str()), 0);
       },
       false, 205, "Key directory /etc/update/keys cannot be opened: it is a dangling link\n"},
      {"a key file with CR LF line ends and blanks",
       [&](const Board&, const std::string& keys) {
         std::string crlf;
         // Each line end becomes a blank, CR and LF, so "ab\n" turns into "ab \r\n", and two
         // blanks are put before the first line. The key must still be read, and without a
         // warning.
         for (char c : a_pub) crlf += c == '\n' ? std::string(" \r\n") : std::string(1, c);
         write_file(keys + "/a.pub", "  " + crlf);
       },
       false, 0, ""},
      {"a junk key file beside the good one",
       [&](const Board&, const std::string& keys) {
         // The junk file costs one warning line, but the run goes on to a.pub and the image
         // installs.
         write_file(keys + "/0-junk.pub", "not a key\n");
       },
       false, 0, skipped("0-junk.pub", "it holds no key (64 hexadecimal digits on a line)")},
      {"40 key files",
       [&](const Board&, const std::string& keys) {
         // 39 generated keys and a.pub make 40. The seeds are 1 to 39, so the keys differ, and the
         // empty err means that none of the files may be skipped.
         for (int i = 0; i < 39; ++i) {
           const imagetest::TestKey other = imagetest::make_key(static_cast<unsigned char>(i + 1));
           write_file(keys + "/k" + std::to_string(i) + ".pub", other.pub_text());
         }
       },
       false, 0, ""},
  };
  for (const KeySetup& setup : setups) {
    SCOPED_TRACE(setup.what);
    Board board({"--key", key("a.pub")});
    const Release rel = pack(board, spec("R2", key(setup.signed_by_b ? "b.key" : "a.key")));
    // Has to follow the making of the board, which sets up the key directory that make then
    // changes or replaces.
    setup.make(board, board.root(dir));
    const std::string flash = environment_flash(board);
    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_EQ(r.status, setup.status) << r.err;
    // The path goes in before KEYID is looked up, because its length moves the position at which
    // the id stands in the real output.
    std::string err = with_path(setup.err, rel.image);
    // A run that installs ends standard error with this line, after any lines about skipped key
    // files; the table therefore lists only the skipped ones.
    if (setup.status == 0) err += "update success!\n";
    size_t id = err.find("KEYID");
    if (id != std::string::npos) {
      // Whatever key id the trailer names: 16 hexadecimal digits.
      ASSERT_GE(r.err.size(), id + 16) << r.err;
      err.replace(id, 5, r.err.substr(id, 16));
    }
    EXPECT_EQ(r.err, err);
    if (setup.status == 0) {
      EXPECT_EQ(board.boot().rootfs, rel.rootfs_name);
    } else {
      EXPECT_EQ(r.out.find("==date:"), std::string::npos) << "the gate ran";
      EXPECT_EQ(environment_flash(board), flash);
      EXPECT_EQ(board.boot_preview().kernel_bank, 1);
    }
  }
}

// Two boards that differ only in the owner of the marker. Root's marker lifts the date rule and
// the older image installs; another user's is reported and the image is refused for its date.
TEST_F(SignedUpdateTest, AMarkerFileNotOfRootsDoesNotSkipTheDateRule) {
  for (bool roots : {false, true}) {
    SCOPED_TRACE(roots ? "root's /tmp/updbg" : "another user's /tmp/updbg");
    Board board({"--key", key("a.pub")});
    ImageSpec old = spec("OLD", key("a.key"));
    old.date = "2022/1/1";  // older than the running release (2023/5/10)
    const Release rel = pack(board, old);
    const std::string marker = board.root("/tmp/updbg");
    write_file(marker, "");
    // The mode is set outright, so the umask of the test run cannot make the file writable by
    // others and spoil the case of root's marker.
    ASSERT_EQ(chmod(marker.c_str(), 0644), 0);
    if (!roots) {
      ASSERT_EQ(chown(marker.c_str(), 1000, 1000), 0) << "these tests run as root";
    }
    ProcessResult r = board.update({"-u", rel.image});
    const std::string ignored =
        "/tmp/updbg is ignored: signed images take it only when root owns it and only root may "
        "write it\n";
    if (roots) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find(ignored), std::string::npos);
    } else {
      // 240 is -16 cut to eight bits, the refusal of the gate's date rule. The signature was
      // accepted by then; only the marker was not.
      EXPECT_EQ(r.status, 240);
      EXPECT_NE(r.out.find(ignored), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("The time of update_firmware[2022.1.1] < cur_firmware[2023.5.10]"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(board.boot_preview().kernel_bank, 1);
    }
  }
}

TEST_F(SignedUpdateTest, WithoutKeysSignedAndUnsignedImagesRunAsBefore) {
  // The same release, signed and unsigned, on two alike boards without keys:
  // the runs are the same, output for output.
  std::vector<ProcessResult> runs;
  std::vector<std::string> logs, records;
  // Run 0 is the unsigned image and run 1 the signed one; the comparisons after the loop rely on
  // this order.
  for (const char* sign_key : {"", "a.key"}) {
    Board board;
    ImageSpec s = spec("R2", sign_key[0] == '\0' ? "" : key(sign_key));
    Release rel = pack(board, s);
    // One path for both, so that the texts can be compared whole.
    const std::string path = "/dev/shm/upfw.bin";
    // The output names the image path, so two different file names would make the texts differ for
    // a reason that has nothing to do with the signature.
    ASSERT_EQ(rename(rel.host_image.c_str(), board.root(path).c_str()), 0);
    // A marker of another user's counts as it always did.
    write_file(board.root("/tmp/updbg"), "");
    ASSERT_EQ(chown(board.root("/tmp/updbg").c_str(), 1000, 1000), 0);
    runs.push_back(board.update({"-u", path}));
    logs.push_back(board.log());
    // Read before the boot below, so that the records compared are those the update itself left.
    records.push_back(board.env()["fs2"] + board.env()["ker2"] + board.env()["bootargs"]);
    EXPECT_EQ(board.boot().rootfs, rel.rootfs_name);
  }
  // Checked first, because two runs that failed in the same way would pass all the comparisons
  // that follow.
  ASSERT_EQ(runs[0].status, 0) << runs[0].err;
  EXPECT_EQ(runs[1].status, runs[0].status);
  // (The address the MDIO registers were mapped at differs from run to run.)
  for (ProcessResult& r : runs) r.out = without_map_address(r.out);
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(records[1], records[0]);
  EXPECT_EQ(runs[0].out.find("Signature"), std::string::npos);
  EXPECT_EQ(runs[0].out.find("is ignored"), std::string::npos);
}

}  // namespace

namespace {

// Under enforcement, a file that tightens the gate or steers the plan and
// is not root's refuses the image right after the signature, before the
// gate (which may store chipinfo): -u, -a and upctl check alike, nothing
// written. Root's file of one link is taken as before.
TEST_F(SignedUpdateTest, AnUnsafeSteeringFileRefusesTheImageBeforeTheGate) {
  struct Case {
    const char* path;
    std::function<void(const std::string& host)> spoil;
  };
  const Case cases[] = {
      {"/tmp/sensor_type",
       [](const std::string& host) { ASSERT_EQ(chown(host.c_str(), 1000, 1000), 0); }},
      {"/tmp/ai_type", [](const std::string& host) { ASSERT_EQ(chmod(host.c_str(), 0666), 0); }},
      {"/tmp/ai_update",
       [](const std::string& host) {
         // Owner and mode stay right here; the second name alone raises the link count to 2 and
         // has to be enough for a refusal.
         ASSERT_EQ(link(host.c_str(), (host + ".second").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    for (const char* action : {"-u", "-a"}) {
      SCOPED_TRACE(std::string(c.path) + " " + action);
      Board board({"--key", key("a.pub")});
      const Release rel = pack(board, spec("R2", key("a.key")));
      const std::string host = board.root(c.path);
      testsupport::make_dirs(board.root("/tmp"));
      write_file(host, "imx334\n");
      // The file starts out in the accepted state, owned by root with mode 0644, so that what
      // spoil does next is the only reason left to refuse it.
      ASSERT_EQ(chmod(host.c_str(), 0644), 0);
      c.spoil(host);
      const std::string flash = environment_flash(board);
      ProcessResult r = board.update({action, rel.image});
      // 200 is -56 cut to eight bits; the log and the JSON of upctl check carry the full negative
      // code.
      EXPECT_EQ(r.status, 200) << r.err;
      const std::string line = std::string("Unsafe input file ") + c.path +
                               ": it must be a regular file that root owns and only root may "
                               "write\n";
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("==date:"), std::string::npos) << "the gate ran";
      EXPECT_EQ(board.log(), expected_log(kUnsafeInput, line));
      EXPECT_EQ(environment_flash(board), flash);
      // upctl check must reach the same verdict on the same board and image, but it exits with 1
      // for a refusal and names the code and the step in its JSON.
      ProcessResult check =
          upgrade_test::run({upgrade_test::tool("upctl"), "check", "--json", rel.image},
                            {"UPDATE_BOARD=" + board.dir()});
      EXPECT_EQ(check.status, 1);
      // With exceptions turned off, text that is not JSON gives a discarded value, so the next
      // line can fail with the output shown instead of throwing.
      const nlohmann::json doc = nlohmann::json::parse(check.out, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << check.out;
      EXPECT_EQ(doc["verdict"]["code"], kUnsafeInput) << check.out;
      EXPECT_EQ(doc["failed_step"], "steering") << check.out;
    }
  }
  // Root's file of one link, only root writing: the image installs.
  Board board({"--key", key("a.pub")});
  // The counterpart to the cases above: a steering file may be present under enforcement, and only
  // its owner, mode or link count gets an image refused.
  const Release rel = pack(board, spec("R2", key("a.key")));
  testsupport::make_dirs(board.root("/tmp"));
  write_file(board.root("/tmp/ai_update"), "");
  ASSERT_EQ(chmod(board.root("/tmp/ai_update").c_str(), 0644), 0);
  ProcessResult r = board.update({"-u", rel.image});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// Under enforcement the image is a file trusted for its owner: a link at its
// path is not followed (the open fails, nothing is written), whatever it
// points at; without keys a linked image installs as before.
TEST_F(SignedUpdateTest, ALinkAtTheImagePathIsNotFollowedUnderEnforcement) {
  // The same link is tried on both kinds of board, so the refusal is tied to the installed key and
  // not to links as such.
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "with a key" : "without keys");
    Board board(keyed ? std::vector<std::string>{"--key", key("a.pub")}
                      : std::vector<std::string>{});
    const Release rel = pack(board, spec("R2", keyed ? key("a.key") : ""));
    // The link leads to a good image by its path on the board. With a key the image is signed by
    // that key, so nothing but the link can be the reason for the refusal.
    ASSERT_EQ(symlink(rel.image.c_str(), board.root("/dev/shm/link.bin").c_str()), 0);
    const std::string flash = environment_flash(board);
    ProcessResult r = board.update({"-u", "/dev/shm/link.bin"});
    if (keyed) {
      EXPECT_EQ(r.status, 255) << r.err;
      // The system's text for ELOOP, which open gives when it is told not to follow a link and
      // finds one at the end of the path.
      EXPECT_NE(r.err.find("open output imager\n: Too many levels of symbolic links"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(environment_flash(board), flash);
      EXPECT_EQ(board.boot().kernel_bank, 1);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(board.boot().rootfs, rel.rootfs_name);
    }
  }
}

}  // namespace
