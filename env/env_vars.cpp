// The variable operations on the loaded environment: match, get, set (one or
// several variables, one write to flash) and print-all.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <utility>

#include "common/crc32.h"
#include "common/le.h"
#include "env/env.h"
#include "env/env_flash.h"
#include "env/env_store.h"

namespace {

// A walk over the entries of a data area. Once walk_next has returned false
// with `terminated` still true, `position` is the end of the list (the empty
// string after the last entry).
struct EntryWalk {
  const char* limit;     // one past the data area
  const char* position;  // start of the next entry
  bool terminated = true;
};

EntryWalk walk_start(const char* data, size_t size) { return EntryWalk{data + size, data}; }

// Yields the next entry and its length; false at the end of the list or at an
// entry without a terminating NUL inside the data area (then terminated is
// false and the message has been printed).
bool walk_next(EntryWalk* walk, const char** entry, size_t* length) {
  if (walk->position < walk->limit && *walk->position == '\0') return false;
  const size_t left = static_cast<size_t>(walk->limit - walk->position);
  const void* nul = left == 0 ? nullptr : memchr(walk->position, '\0', left);
  if (nul == nullptr) {
    fputs("## Error: environment not terminated\n", stderr);
    walk->terminated = false;
    return false;
  }
  *entry = walk->position;
  *length = static_cast<size_t>(static_cast<const char*>(nul) - walk->position);
  walk->position += *length + 1;
  return true;
}

// Sets one variable in the data area `data` of `size` bytes: deletes every
// entry of that name and appends name=value (nothing, for a null value).
// Returns 0; -1 when the entry does not fit (the area is then unchanged); -2
// when the area holds an entry without a terminating NUL (unchanged, errno
// EINVAL).
int set_in_area(char* data, size_t size, const char* name, const char* value) {
  EntryWalk walk = walk_start(data, size);
  const char* entry = nullptr;
  size_t length = 0;
  size_t removed = 0;  // bytes of the entries of that name, with their NULs
  while (walk_next(&walk, &entry, &length)) {
    if (env_match(name, entry) != nullptr) removed += length + 1;
  }
  if (!walk.terminated) {
    errno = EINVAL;
    return -2;
  }
  char* list_end = data + (walk.position - data);  // the empty string ending the list

  // Where the new entry goes once the old ones are gone.
  char* append = list_end - removed;
  const size_t name_length = strlen(name);
  const size_t value_length = value == nullptr ? 0 : strlen(value);
  const size_t needed = name_length + value_length + 3;
  if (value != nullptr && needed > static_cast<size_t>(data + size - append)) {
    fprintf(stderr, "Error: environment overflow, \"%s\" deleted\n", name);
    return -1;
  }

  if (removed != 0) {
    // The entries that stay move down over the ones removed, in order.
    char* to = data;
    walk = walk_start(data, size);
    while (walk_next(&walk, &entry, &length)) {
      if (env_match(name, entry) != nullptr) continue;
      memmove(to, entry, length + 1);
      to += length + 1;
    }
  }
  if (value == nullptr) {
    *append = '\0';
    return 0;
  }
  memcpy(append, name, name_length);
  append[name_length] = '=';
  memcpy(append + name_length + 1, value, value_length);
  append[name_length + 1 + value_length] = '\0';
  append[name_length + 2 + value_length] = '\0';
  return 0;
}

// Notes one set of a dry run (names joined by ',') and returns its result.
int note_set(const EnvChange* changes, int count, int result) {
  EnvStore& store = env_store();
  if (!store.dry_run) return result;
  if (store.note_count < kEnvSetNotes) {
    EnvSetNote& note = store.notes[store.note_count++];
    note.result = result;
    size_t at = 0;
    note.names[0] = '\0';
    for (int i = 0; i < count; ++i) {
      int n = snprintf(note.names + at, sizeof(note.names) - at, "%s%s", i == 0 ? "" : ",",
                       changes[i].name);
      if (n < 0 || static_cast<size_t>(n) >= sizeof(note.names) - at) break;
      at += static_cast<size_t>(n);
    }
  }
  return result;
}

}  // namespace

const char* env_match(const char* name, const char* entry) {
  if (name == nullptr || entry == nullptr) return nullptr;
  for (size_t i = 0;; ++i) {
    if (name[i] == '\0') return entry[i] == '=' ? entry + i + 1 : nullptr;
    if (name[i] != entry[i]) return nullptr;
    if (name[i] == '=') return entry + i + 1;
  }
}

const char* env_get(const char* name) {
  const EnvStore& store = env_store();
  if (!store.loaded || name == nullptr) return nullptr;
  EntryWalk walk = walk_start(store.data, env_data_size());
  const char* entry = nullptr;
  size_t length = 0;
  while (walk_next(&walk, &entry, &length)) {
    const char* value = env_match(name, entry);
    if (value != nullptr) return value;
  }
  return nullptr;
}

int env_set(const char* name, const char* value) {
  const char* const names[1] = {name};
  const char* const values[1] = {value};
  return env_set_many(names, values, 1);
}

int env_set_many(const char* const* names, const char* const* values, int count) {
  if (count < 0 || (count > 0 && (names == nullptr || values == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  constexpr int kMostChanges = 32;
  if (count > kMostChanges) {
    errno = EINVAL;
    return -1;
  }
  EnvChange changes[kMostChanges];
  for (int i = 0; i < count; ++i) {
    if (values[i] == nullptr) {
      errno = EINVAL;
      return -1;
    }
    changes[i] = EnvChange{names[i], values[i]};
  }
  return env_change(changes, count);
}

int env_change(const EnvChange* changes, int count) {
  EnvStore& store = env_store();
  if (!store.loaded) {
    fputs("Error: environment not loaded, nothing written\n", stderr);
    errno = EINVAL;
    return -1;
  }
  if (count < 0 || (count > 0 && changes == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (changes[i].name == nullptr) {
      errno = EINVAL;
      return -1;
    }
  }
  if (count == 0) return 0;

  // The changes are made on a copy of the image: names and values may point
  // into the current data area (a value just read with env_get), and a
  // failure part-way leaves the image in use as it was.
  const uint32_t size = store.devices[store.current_device].env_size;
  EnvBuffer copy = env_allocate_copy(size);
  if (!copy) return -1;
  memcpy(copy.get(), store.image.get(), size);
  char* data = reinterpret_cast<char*>(copy.get() + kEnvDataOffset);
  const size_t data_size = env_data_size();
  for (int i = 0; i < count; ++i) {
    if (set_in_area(data, data_size, changes[i].name, changes[i].value) != 0) {
      return note_set(changes, count, -1);
    }
  }
  store_le32(copy.get(), crc32(0, data, data_size));

  // The new image is the one in use from here on, also when the write fails:
  // later reads see the change and the next successful write stores it.
  store.image = std::move(copy);
  env_set_views(store.image.get());

  if (store.dry_run) return note_set(changes, count, 0);
  const int copy_before = store.current_device;
  const uint8_t flag_before = *store.flag;
  int written = env_flash_io(O_RDWR);
  // A write that failed after the copy the boot loader takes was complete
  // is a store that is done.
  const bool settled = written != 0 && env_settle_failed_write() == 0;
  if (settled) written = 0;
  if (store.observer.written != nullptr) {
    const EnvWriteReport report{changes,     count,       copy_before, store.current_device,
                                flag_before, *store.flag, settled,     written};
    store.observer.written(report, store.observer.context);
  }
  if (written != 0) {
    fputs("Error: can't write fw_env to flash\n", stderr);
    return -1;
  }
  return 0;
}

size_t env_free_bytes() {
  const EnvStore& store = env_store();
  if (!store.loaded) return 0;
  const size_t size = env_data_size();
  EntryWalk walk = walk_start(store.data, size);
  const char* entry = nullptr;
  size_t length = 0;
  while (walk_next(&walk, &entry, &length)) {
  }
  if (!walk.terminated) return 0;
  // The list ends with an empty string, which stays.
  const size_t used = static_cast<size_t>(walk.position - store.data) + 1;
  return used >= size ? 0 : size - used;
}

size_t env_entry_bytes(const char* name) {
  const EnvStore& store = env_store();
  if (!store.loaded || name == nullptr) return 0;
  EntryWalk walk = walk_start(store.data, env_data_size());
  const char* entry = nullptr;
  size_t length = 0;
  size_t bytes = 0;
  while (walk_next(&walk, &entry, &length)) {
    if (env_match(name, entry) != nullptr) bytes += length + 1;
  }
  return bytes;
}

int hs_printenv() {
  const EnvStore& store = env_store();
  if (!store.loaded) return -1;
  EntryWalk walk = walk_start(store.data, env_data_size());
  const char* entry = nullptr;
  size_t length = 0;
  while (walk_next(&walk, &entry, &length)) {
    fwrite(entry, 1, length, stdout);
    fputc('\n', stdout);
  }
  return walk.terminated ? 0 : -1;
}
