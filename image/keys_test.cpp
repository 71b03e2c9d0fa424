/*
 * Builds key directories under a temporary host root, loads them with load_key_ring and compares
 * the return code, the paths taken, the lines on standard error and the message. One helper does
 * this for each test but the lookup by id: it puts a fault layer over the root, installs that as
 * the current platform for the load and hands back copies of the results. A table gives each
 * directory layout a root of its own. Some layouts change owners with chown, so the tests must run
 * as root.
 */
#include "image/keys.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image_test_signing.h"
#include "tests/support/fault_platform.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"

namespace {

using imagetest::make_key;
using imagetest::TestKey;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::HostRootPlatform;

const std::string kDir = kKeyDirectory;

std::string key_path(const std::string& name) { return kDir + "/" + name; }

// The line of a key file that is skipped.
std::string skipped(const std::string& name, const std::string& why) {
  // Must match read_key's output letter for letter, newline included, because the tests compare
  // the whole of standard error.
  return "Key file " + key_path(name) + " is skipped: " + why + "\n";
}
const std::string kNotRoots = "it must be a regular file that root owns and only root may write";
const std::string kNoKey = "it holds no key (64 hexadecimal digits on a line)";

struct Loaded {
  int code;
  std::vector<std::string> keys;  // the paths taken, in order
  std::string err;                // standard error
  std::string message;
};

// Loads the ring over `root` (its directory listing failing with `fault`).
Loaded load(HostRootPlatform* root, bool unlistable = false) {
  // The fault layer stands between load_key_ring and the root, so the listing can be made to fail
  // while the directory itself still opens.
  testsupport::FaultPlatform fault(root);
  if (unlistable) fault.fail_list.insert(kDir);
  testsupport::ScopedPlatform installed(&fault);
  auto ring = std::make_unique<KeyRing>();
  // load_key_ring leaves the buffer untouched when it succeeds, so it starts zeroed and then reads
  // as an empty string.
  char message[kMessageBufferSize] = {};
  CaptureStderr();
  Loaded out;
  out.code = load_key_ring(ring.get(), message);
  out.err = GetCapturedStderr();
  out.message = message;
  for (int i = 0; i < ring->count; ++i) out.keys.push_back(ring->keys[i].path);
  // No descriptor may stay open, whether the load succeeded or was refused.
  EXPECT_EQ(root->open_files(), 0);
  return out;
}

struct Case {
  const char* what;
  std::function<void(HostRootPlatform&)> make;
  int code;
  std::vector<std::string> keys;
  std::string err;
  std::string message;  // the whole message ("" for none)
};

TEST(KeyRing, TakesTheUsableKeyFilesAndFailsClosed) {
  const TestKey a = make_key(1);
  const TestKey b = make_key(2);
  const std::string bare = a.pub_text();
  const std::string headed = std::string(kPublicKeyHeader) + "\n" + b.pub_text();
  auto put = [](HostRootPlatform& r, const std::string& name, const std::string& text) {
    r.put_file(key_path(name), text);
  };
  // chown, chmod, link and the like act on the host directly, not through the platform, so they
  // need the real path below the temporary directory.
  auto host = [](HostRootPlatform& r, const std::string& path) { return r.host(path); };
  const std::string no_usable = "Key directory /etc/update/keys holds no usable key\n";
  const std::string not_roots_dir =
      "Key directory /etc/update/keys must be a directory that root owns and only root may "
      "write\n";
  const Case cases[] = {
      {"no key directory: nothing is enforced", [](HostRootPlatform&) {}, 0, {}, "", ""},
      {"an empty directory",
       [&](HostRootPlatform& r) { testsupport::make_dirs(host(r, kDir)); },
       kBadKey,
       {},
       "",
       no_usable},
      {"no *.pub among the names",
       [&](HostRootPlatform& r) {
         // None of the four passes is_key_file: README and a.pub.old do not end in the suffix, and
         // the other two begin with a dot. Such names get no line on standard error, unlike key
         // files that are refused.
         put(r, "README", "x");
         put(r, "a.pub.old", bare);
         put(r, ".pub", bare);
         put(r, ".hidden.pub", bare);
       },
       kBadKey,
       {},
       "",
       no_usable},
      {"keys in the order of their names, bare and with the header, any case of .pub",
       [&](HostRootPlatform& r) {
         // Written last name first, so that creation order differs from the expected order, which
         // comes from the sort by path.
         put(r, "z.PUB", headed);
         put(r, "notes", "x");
         put(r, "m.pub", bare);
       },
       0,
       {key_path("m.pub"), key_path("z.PUB")},
       "",
       ""},
      {"CR LF line ends and blanks around the key",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", std::string(kPublicKeyHeader) + " \r\n\t" + bare.substr(0, 64) + " \r\n");
       },
       0,
       {key_path("a.pub")},
       "",
       ""},
      {"a junk key file beside a good one is skipped with its line",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", bare);
         put(r, "b.pub", "not a key\n");
         put(r, "c.pub", "");
       },
       0,
       {key_path("a.pub")},
       skipped("b.pub", kNoKey) + skipped("c.pub", kNoKey),
       ""},
      {"only junk: no usable key",
       [&](HostRootPlatform& r) { put(r, "b.pub", "0123\n"); },
       kBadKey,
       {},
       skipped("b.pub", kNoKey),
       no_usable},
      {"a secret key is no public key",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", bare);
         // The digits are b's public key, so only the header marks the file as secret.
         put(r, "s.pub", std::string(kSecretKeyHeader) + "\n" + b.pub_text());
       },
       0,
       {key_path("a.pub")},
       skipped("s.pub", "it holds a secret key, not a public key"),
       ""},
      {"key files not of root's are not used",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", bare);
         put(r, "other.pub", headed);
         // A failed ASSERT here leaves only this lambda; the load and its checks still run. The
         // file's text is a good key, so its owner is the sole ground for the refusal.
         ASSERT_EQ(chown(host(r, key_path("other.pub")).c_str(), 65534, 65534), 0);
         put(r, "shared.pub", headed);
         ASSERT_EQ(chmod(host(r, key_path("shared.pub")).c_str(), 0664), 0);
         put(r, "world.pub", headed);
         // 0646 lets others write but not the group, the reverse of 0664 above, so each of the two
         // write bits is tried alone.
         ASSERT_EQ(chmod(host(r, key_path("world.pub")).c_str(), 0646), 0);
       },
       0,
       {key_path("a.pub")},
       skipped("other.pub", kNotRoots) + skipped("shared.pub", kNotRoots) +
           skipped("world.pub", kNotRoots),
       ""},
      {"links, FIFOs and directories named *.pub are not used",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", bare);
         r.put_file("/etc/b.txt", headed);
         ASSERT_EQ(symlink(host(r, "/etc/b.txt").c_str(), host(r, key_path("link.pub")).c_str()),
                   0);
         // The same kind of file as a.pub apart from having two names, and that alone gets it
         // refused.
         ASSERT_EQ(link(host(r, "/etc/b.txt").c_str(), host(r, key_path("hard.pub")).c_str()), 0);
         ASSERT_EQ(symlink("nowhere", host(r, key_path("dangling.pub")).c_str()), 0);
         // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given, so a blocking
         // open would hang the test here.
         ASSERT_EQ(mkfifo(host(r, key_path("fifo.pub")).c_str(), 0644), 0);
         testsupport::make_dirs(host(r, key_path("dir.pub")));
       },
       0,
       {key_path("a.pub")},
       skipped("dangling.pub", kNotRoots) + skipped("dir.pub", kNotRoots) +
           skipped("fifo.pub", kNotRoots) + skipped("hard.pub", kNotRoots) +
           skipped("link.pub", kNotRoots),
       ""},
      {"a world-writable key directory",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", bare);
         ASSERT_EQ(chmod(host(r, kDir).c_str(), 0777), 0);
       },
       kBadKey,
       {},
       "",
       not_roots_dir},
      {"a group-writable key directory",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", bare);
         ASSERT_EQ(chmod(host(r, kDir).c_str(), 0775), 0);
       },
       kBadKey,
       {},
       "",
       not_roots_dir},
      {"a key directory of another user's",
       [&](HostRootPlatform& r) {
         put(r, "a.pub", bare);
         ASSERT_EQ(chown(host(r, kDir).c_str(), 65534, 65534), 0);
       },
       kBadKey,
       {},
       "",
       not_roots_dir},
      {"a file at the key directory's path",
       [&](HostRootPlatform& r) { r.put_file(kDir, bare); },
       kBadKey,
       {},
       "",
       not_roots_dir},
      {"a dangling link for the key directory",
       [&](HostRootPlatform& r) {
         testsupport::make_dirs(host(r, "/etc/update"));
         // The first open, with O_NOFOLLOW, fails with ELOOP and the second with ENOENT, which
         // open_key_directory turns into ENOLINK. Left as ENOENT it would read as no directory at
         // all, and nothing would be enforced.
         ASSERT_EQ(symlink("gone", host(r, kDir).c_str()), 0);
       },
       kBadKey,
       {},
       "",
       "Key directory /etc/update/keys cannot be opened: it is a dangling link\n"},
      {"a link to a key directory of root's",
       [&](HostRootPlatform& r) {
         r.put_file("/etc/update/real/a.pub", bare);
         // The relative target resolves beside the link, to /etc/update/real. The path in the ring
         // is still built from kKeyDirectory, so it goes through the link and does not name the
         // target.
         ASSERT_EQ(symlink("real", host(r, kDir).c_str()), 0);
       },
       0,
       {key_path("a.pub")},
       "",
       ""},
      {"a link to a world-writable directory",
       [&](HostRootPlatform& r) {
         r.put_file("/etc/update/real/a.pub", bare);
         ASSERT_EQ(chmod(host(r, "/etc/update/real").c_str(), 0777), 0);
         ASSERT_EQ(symlink("real", host(r, kDir).c_str()), 0);
       },
       kBadKey,
       {},
       "",
       not_roots_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostRootPlatform root;
    c.make(root);
    Loaded got = load(&root);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.keys, c.keys);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(KeyRing, ADirectoryThatCannotBeListedTurnsEveryImageAway) {
  HostRootPlatform root;
  root.put_file(key_path("a.pub"), make_key(1).pub_text());
  // The directory opens and passes its owner and mode checks; only list_directory fails. That must
  // give kBadKey, since code 0 with an empty ring means that nothing is enforced.
  Loaded got = load(&root, true);
  EXPECT_EQ(got.code, kBadKey);
  EXPECT_TRUE(got.keys.empty());
  EXPECT_EQ(got.message, "Key directory /etc/update/keys cannot be listed: Permission denied\n");
}

TEST(KeyRing, ManyKeysAreTakenUpToTheLimitOfNames) {
  // 40 keys; then up to 1024 names with the other names; one more refuses all.
  HostRootPlatform root;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // The padding makes the names sort in numeric order: without it k10.pub would come before
    // k9.pub, and the loop's order would not be the ring's.
    const std::string name = (i < 10 ? "k0" : "k") + std::to_string(i) + ".pub";
    root.put_file(key_path(name), make_key(static_cast<unsigned char>(i + 1)).pub_text());
    expected.push_back(key_path(name));
  }
  Loaded got = load(&root);
  EXPECT_EQ(got.code, 0) << got.message;
  EXPECT_EQ(got.keys, expected);
  // Adds 984 names to the 40 keys, 1024 in all, which take_name still accepts because it stops
  // only past the limit.
  for (int i = 40; i < kMaxKeyDirectoryNames; ++i) {
    root.put_file(key_path("note-" + std::to_string(i)), "");
  }
  got = load(&root);
  EXPECT_EQ(got.code, 0) << got.message;
  EXPECT_EQ(got.keys, expected);
  // The 1025th name ends the listing with 1. Keys taken by then are dropped, since refuse sets the
  // count to 0.
  root.put_file(key_path("one-more"), "");
  got = load(&root);
  EXPECT_EQ(got.code, kBadKey);
  EXPECT_TRUE(got.keys.empty());
  EXPECT_EQ(got.message,
            "Key directory /etc/update/keys holds more than 1024 names: no key is used\n");
}

TEST(KeyRing, FindsAKeyByItsId) {
  HostRootPlatform root;
  // load() frees its ring, so the root is installed here and the ring kept for find_key, whose
  // result points into it.
  testsupport::ScopedPlatform installed(&root);
  const TestKey a = make_key(1);
  const TestKey b = make_key(2);
  const TestKey c = make_key(3);
  root.put_file("/etc/update/keys/a.pub", a.pub_text());
  root.put_file("/etc/update/keys/b.pub", b.pub_text());
  auto ring = std::make_unique<KeyRing>();
  char message[kMessageBufferSize] = {};
  ASSERT_EQ(load_key_ring(ring.get(), message), 0);
  unsigned char id[kKeyIdSize];
  public_key_id(b.public_key, id);
  const PublicKey* found = find_key(*ring, id);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->path, "/etc/update/keys/b.pub");
  EXPECT_EQ(memcmp(found->key, b.public_key, kPublicKeySize), 0);
  public_key_id(c.public_key, id);
  EXPECT_EQ(find_key(*ring, id), nullptr);
}

}  // namespace
