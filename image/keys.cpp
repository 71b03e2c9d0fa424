// Reading the key directory through the platform.
#include "image/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/fd.h"

namespace {

// Enough for the first line of a key file and a little more: a key file
// whose first line is longer is no key anyway.
constexpr size_t kKeyTextSize = 128;

bool is_key_file(const char* name) {
  size_t length = strlen(name);
  size_t suffix = sizeof(kKeySuffix) - 1;
  // Like the shell's *.pub: hidden files are not among them.
  return name[0] != '.' && length > suffix && strcmp(name + length - suffix, kKeySuffix) == 0;
}

int by_name(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Reads one key file; 0, or kBadKey with the reason in `message`.
int read_key(const char* path, PublicKey* key, char* message) {
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(os.open(path, O_RDONLY | O_CLOEXEC, 0));
  char text[kKeyTextSize];
  size_t length = 0;
  int error = fd.valid() ? 0 : errno;
  while (error == 0 && length < sizeof(text)) {
    ssize_t n = os.read(fd.get(), text + length, sizeof(text) - length);
    if (n < 0) error = errno;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  if (error != 0) {
    snprintf(message, kMessageBufferSize, "Key file %.160s cannot be read: %s\n", path,
             strerror(error));
    return kBadKey;
  }
  if (parse_key_text(text, length, key->key) != 0) {
    snprintf(message, kMessageBufferSize,
             "Key file %.160s holds no key (64 hexadecimal digits on the first line)\n", path);
    return kBadKey;
  }
  public_key_id(key->key, key->id);
  snprintf(key->path, sizeof(key->path), "%s", path);
  return 0;
}

}  // namespace

int load_key_ring(KeyRing* ring, char* message) {
  ring->count = 0;
  // Listed once per run: the names are large, and the list is only looked at here.
  static platform::DirectoryList list;
  if (platform::current().list_directory(kKeyDirectory, &list) != 0) {
    if (errno == ENOENT) return 0;
    snprintf(message, kMessageBufferSize, "Key directory %s cannot be listed: %s\n", kKeyDirectory,
             strerror(errno));
    return kBadKey;
  }
  qsort(list.name, static_cast<size_t>(list.count), sizeof(list.name[0]), by_name);
  for (int i = 0; i < list.count; ++i) {
    if (!is_key_file(list.name[i])) continue;
    char path[kKeyPathSize];
    snprintf(path, sizeof(path), "%s/%.*s", kKeyDirectory, platform::kDirectoryNameLength - 1,
             list.name[i]);
    int r = read_key(path, &ring->keys[ring->count], message);
    if (r != 0) {
      ring->count = 0;
      return r;
    }
    ring->count++;
  }
  return 0;
}

const PublicKey* find_key(const KeyRing& ring, const unsigned char id[kKeyIdSize]) {
  for (int i = 0; i < ring.count; ++i) {
    if (memcmp(ring.keys[i].id, id, kKeyIdSize) == 0) return &ring.keys[i];
  }
  return nullptr;
}
