// Reading the key directory through the platform.
#include "image/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "platform/fd.h"
#include "platform/root_owned_files.h"

namespace {

// Enough for a header line, the key's line and some blanks: a key file
// whose first two lines are longer holds no key anyway.
constexpr size_t kKeyTextSize = 256;

bool is_key_file(const char* name) {
  size_t length = strlen(name);
  size_t suffix = sizeof(kKeySuffix) - 1;
  // Like the shell's *.pub (in any case): hidden files are not among them.
  return name[0] != '.' && length > suffix && strcasecmp(name + length - suffix, kKeySuffix) == 0;
}

int by_path(const void* a, const void* b) {
  return strcmp(static_cast<const PublicKey*>(a)->path, static_cast<const PublicKey*>(b)->path);
}

// The listing's visitor: counts every name and takes the path of each key
// file into the ring, in the directory's order; ends the listing with 1
// past kMaxKeyDirectoryNames names.
struct Listing {
  KeyRing* ring;
  int names;
};

int take_name(const char* name, void* context) {
  auto* listing = static_cast<Listing*>(context);
  if (++listing->names > kMaxKeyDirectoryNames) return 1;
  if (!is_key_file(name)) return 0;
  PublicKey& key = listing->ring->keys[listing->ring->count++];
  snprintf(key.path, sizeof(key.path), "%s/%s", kKeyDirectory, name);
  return 0;
}

// Reads the key file at key->path into key; true, or false after its line
// on standard error.
bool read_key(PublicKey* key) {
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(platform::open_root_owned(os, key->path));
  char text[kKeyTextSize];
  size_t length = 0;
  int error = fd.valid() ? 0 : errno;
  while (error == 0 && length < sizeof(text)) {
    ssize_t n = os.read(fd.get(), text + length, sizeof(text) - length);
    if (n < 0) error = errno;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  KeyKind kind = KeyKind::kBare;
  if (error == EPERM) {
    fprintf(stderr,
            "Key file %s is skipped: it must be a regular file that root owns and only root may "
            "write\n",
            key->path);
  } else if (error != 0) {
    fprintf(stderr, "Key file %s is skipped: it cannot be read: %s\n", key->path, strerror(error));
  } else if (parse_key_text(text, length, key->key, &kind) != 0) {
    fprintf(stderr, "Key file %s is skipped: it holds no key (64 hexadecimal digits on a line)\n",
            key->path);
  } else if (kind == KeyKind::kSecret) {
    fprintf(stderr, "Key file %s is skipped: it holds a secret key, not a public key\n", key->path);
  } else {
    public_key_id(key->key, key->id);
    return true;
  }
  return false;
}

int refuse(KeyRing* ring, int code) {
  ring->count = 0;
  return code;
}

// Opens the key directory: a descriptor; -1 with errno ENOENT when nothing
// is at its path, else -1 with `message` set.
int open_key_directory(char* message) {
  platform::Platform& os = platform::current();
  // Whether something is there, a link (dangling or not) included.
  int fd = os.open(kKeyDirectory, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 && errno == ELOOP) {
    fd = os.open(kKeyDirectory, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) errno = ENOLINK;  // a dangling link is there
  }
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    snprintf(message, kMessageBufferSize, "Key directory %s cannot be opened: %s\n", kKeyDirectory,
             errno == ENOLINK ? "it is a dangling link" : strerror(errno));
    return -1;
  }
  struct stat st;
  if (os.fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    os.close(fd);
    snprintf(message, kMessageBufferSize,
             "Key directory %s must be a directory that root owns and only root may write\n",
             kKeyDirectory);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

int load_key_ring(KeyRing* ring, char* message) {
  ring->count = 0;
  platform::Platform& os = platform::current();
  {
    platform::UniqueFd dir(open_key_directory(message));
    if (!dir.valid()) return errno == ENOENT ? 0 : refuse(ring, kBadKey);
  }
  Listing listing = {ring, 0};
  int listed = os.list_directory(kKeyDirectory, take_name, &listing);
  if (listed < 0) {
    snprintf(message, kMessageBufferSize, "Key directory %s cannot be listed: %s\n", kKeyDirectory,
             strerror(errno));
    return refuse(ring, kBadKey);
  }
  if (listed > 0) {
    snprintf(message, kMessageBufferSize,
             "Key directory %s holds more than %d names: no key is used\n", kKeyDirectory,
             kMaxKeyDirectoryNames);
    return refuse(ring, kBadKey);
  }
  qsort(ring->keys, static_cast<size_t>(ring->count), sizeof(ring->keys[0]), by_path);
  int usable = 0;
  for (int i = 0; i < ring->count; ++i) {
    if (!read_key(&ring->keys[i])) continue;
    if (usable != i) ring->keys[usable] = ring->keys[i];
    ++usable;
  }
  ring->count = usable;
  if (usable == 0) {
    snprintf(message, kMessageBufferSize, "Key directory %s holds no usable key\n", kKeyDirectory);
    return kBadKey;
  }
  return 0;
}

const PublicKey* find_key(const KeyRing& ring, const unsigned char id[kKeyIdSize]) {
  for (int i = 0; i < ring.count; ++i) {
    if (memcmp(ring.keys[i].id, id, kKeyIdSize) == 0) return &ring.keys[i];
  }
  return nullptr;
}
