/*
 * Loads key rings from key files put in a temporary root, and checks which files are taken, in
 * what order, and which code and message a failure gives. Keys come from fixed seed bytes, so
 * their texts and ids are the same in each run. One test walks a table with a new root per row,
 * the other looks up keys by id in a loaded ring. The platform must be installed before
 * load_key_ring runs, because that is how it reaches the directory.
 */
#include "image/keys.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "image/image_test_signing.h"
#include "tests/support/fault_platform.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"

namespace {

using imagetest::make_key;
using imagetest::TestKey;

struct KeyFile {
  std::string name;
  std::string text;  // "<dir>" makes a directory of that name
};

struct Case {
  const char* what;
  // When false, listing fails with ENOENT, which counts as no keys installed and not as an error.
  bool directory;  // /etc/update/keys exists
  std::vector<KeyFile> files;
  bool unlistable;
  int code;
  // Empty for each kBadKey row: load_key_ring sets the count back to 0 even when earlier files,
  // such as a.pub before a bad b.pub, were read well.
  std::vector<std::string> keys;  // key files taken, in order
  // Searched for as a substring, so the empty text of the successful rows matches whatever the
  // buffer holds.
  const char* message;            // part of the message
};

TEST(KeyRing, ReadsEveryPubFileAndTurnsAwayAnUnusableOne) {
  const TestKey a = make_key(1);
  const TestKey b = make_key(2);
  const std::string dir = kKeyDirectory;
  // Names like "a.pub.old" and ".pub" must be skipped, as the suffix has to end the name and a
  // leading dot hides a file. The row with z.pub before m.pub creates them against name order, so
  // only sorting gives the expected result.
  const Case cases[] = {
      {"no key directory", false, {}, false, 0, {}, ""},
      {"an empty directory", true, {}, false, 0, {}, ""},
      {"no *.pub",
       true,
       {{"README", "x"}, {"a.pub.old", a.pub_text()}, {".pub", a.pub_text()}},
       false,
       0,
       {},
       ""},
      {"two keys, taken in the order of their names",
       true,
       {{"z.pub", b.pub_text()}, {"notes", "x"}, {"m.pub", a.pub_text()}},
       false,
       0,
       {dir + "/m.pub", dir + "/z.pub"},
       ""},
      {"a key without a newline",
       true,
       {{"a.pub", a.pub_text().substr(0, 64)}},
       false,
       0,
       {dir + "/a.pub"},
       ""},
      {"one key file holds no key",
       true,
       {{"a.pub", a.pub_text()}, {"b.pub", "not a key\n"}},
       false,
       kBadKey,
       {},
       "Key file /etc/update/keys/b.pub holds no key"},
      {"an empty key file",
       true,
       {{"a.pub", ""}},
       false,
       kBadKey,
       {},
       "Key file /etc/update/keys/a.pub holds no key"},
      {"a key file that is a directory",
       true,
       {{"a.pub", "<dir>"}},
       false,
       kBadKey,
       {},
       "Key file /etc/update/keys/a.pub cannot be read: Is a directory"},
      {"a directory that cannot be listed",
       true,
       {{"a.pub", a.pub_text()}},
       true,
       kBadKey,
       {},
       "Key directory /etc/update/keys cannot be listed: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::HostRootPlatform root;
    testsupport::FaultPlatform fault(&root);
    // Declared last and so destroyed first, while the two platforms beneath it still exist.
    testsupport::ScopedPlatform installed(&fault);
    if (c.directory) testsupport::make_dirs(root.host(dir));
    for (const KeyFile& f : c.files) {
      if (f.text == "<dir>") {
        // Opening a directory for reading succeeds and the read then fails, so this row reaches
        // the error branch inside read_key's loop.
        testsupport::make_dirs(root.host(dir + "/" + f.name));
      } else {
        root.put_file(dir + "/" + f.name, f.text);
      }
    }
    if (c.unlistable) fault.fail_list.insert(dir);
    KeyRing ring;
    // Zeroed because load_key_ring writes no message on success, and the buffer is read as a
    // string either way.
    char message[kMessageBufferSize] = {};
    EXPECT_EQ(load_key_ring(&ring, message), c.code);
    // Stops the test on a mismatch, since the loop below indexes c.keys by the ring's count.
    ASSERT_EQ(ring.count, static_cast<int>(c.keys.size()));
    for (int i = 0; i < ring.count; ++i) EXPECT_EQ(ring.keys[i].path, c.keys[i]);
    EXPECT_NE(std::string(message).find(c.message), std::string::npos) << message;
    if (c.code != 0) {
      EXPECT_EQ(std::string(message).back(), '\n');
    }
    EXPECT_EQ(root.open_files(), 0);
  }
}

TEST(KeyRing, FindsAKeyByItsId) {
  testsupport::HostRootPlatform root;
  testsupport::ScopedPlatform installed(&root);
  const TestKey a = make_key(1);
  const TestKey b = make_key(2);
  // Never written to the root, so its id must not be found.
  const TestKey c = make_key(3);
  root.put_file("/etc/update/keys/a.pub", a.pub_text());
  root.put_file("/etc/update/keys/b.pub", b.pub_text());
  KeyRing ring;
  char message[kMessageBufferSize] = {};
  ASSERT_EQ(load_key_ring(&ring, message), 0);
  unsigned char id[kKeyIdSize];
  public_key_id(b.public_key, id);
  const PublicKey* found = find_key(ring, id);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->path, "/etc/update/keys/b.pub");
  EXPECT_EQ(memcmp(found->key, b.public_key, kPublicKeySize), 0);
  public_key_id(c.public_key, id);
  EXPECT_EQ(find_key(ring, id), nullptr);
}

}  // namespace
