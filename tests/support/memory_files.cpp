/*
 * Keeps a small file system in two maps: clean absolute paths to shared inodes, and descriptor
 * numbers to open descriptions. A call with a path cleans it with normal(), checks its ancestors
 * with parent_ok() and only then looks up the name; a call with a descriptor starts at find() or
 * find_file(). An open description shares ownership of its inode, so contents outlive the name
 * that led to them. Streams are stdio objects whose callbacks return to the same descriptor calls.
 */
#include "tests/support/memory_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/stream_mode.h"

namespace testsupport {

namespace {

// The stream of a descriptor: stdio calls back into the server.
struct StreamCookie {
  // Borrowed: the server must outlive the stream, because even fclose() calls back into it.
  MemoryFiles* files;
  int fd;
};

ssize_t stream_read(void* cookie, char* buffer, size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  return c->files->read(c->fd, buffer, size);
}

ssize_t stream_write(void* cookie, const char* buffer, size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  ssize_t n = c->files->write(c->fd, buffer, size);
  // stdio takes 0 for an error of its own.
  return n < 0 ? 0 : n;
}

// stdio passes the wanted offset in and reads the resulting position back from the same variable,
// so it is written only after the seek succeeded.
int stream_seek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<StreamCookie*>(cookie);
  off_t at = c->files->lseek(c->fd, static_cast<off_t>(*offset), whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

// Ends what fdopen() began: the descriptor is closed and the cookie freed, whatever close()
// returned, since stdio does not call again.
int stream_close(void* cookie) {
  auto* c = static_cast<StreamCookie*>(cookie);
  int result = c->files->close(c->fd);
  delete c;
  return result;
}

}  // namespace

MemoryFiles::MemoryFiles() {
  // The root is entered by hand because parent_ok() never looks it up and make_dirs() starts with
  // the first name below it.
  nodes_["/"] = new_inode(true, 0755);
  // The process's own mask, as the host applies it to new files.
  umask_ = ::umask(022);
  ::umask(umask_);
}

// Works on the text alone and looks up no node. Empty parts and "." are dropped, and ".." removes
// the part before it, or nothing at the root: "/tmp/../tmp/./a" becomes "/tmp/a" and "//" becomes
// "/". The maps rely on this form, as two spellings of one path must give one key.
bool MemoryFiles::normal(const char* path, std::string* out) {
  if (path == nullptr || path[0] != '/') {
    errno = ENOENT;
    return false;
  }
  std::vector<std::string> parts;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    std::string part(p, end);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // 255 bytes is the Linux limit for a single name, not for the whole path.
      if (part.size() > 255) {
        errno = ENAMETOOLONG;
        return false;
      }
      parts.push_back(std::move(part));
    }
    p = end;
  }
  out->clear();
  for (const std::string& part : parts) {
    out->push_back('/');
    out->append(part);
  }
  if (out->empty()) out->push_back('/');
  return true;
}

// Expects a clean path. "/a/b" gives "/a"; in "/a" the only slash is the first character, where
// substr() would give an empty string, so the root is returned instead.
std::string MemoryFiles::parent_of(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

MemoryFiles::Inode* MemoryFiles::node(const std::string& clean) const {
  auto it = nodes_.find(clean);
  return it == nodes_.end() ? nullptr : it->second.get();
}

int MemoryFiles::parent_ok(const std::string& clean) const {
  // Every ancestor must be a directory: the first one missing gives ENOENT,
  // the first file ENOTDIR, as a path walk finds them.
  std::string at;
  // Starting after the leading slash, "/a/b/c" checks "/a" and then "/a/b", but not the last name.
  // For "/c" no slash is found and the result is 0.
  size_t from = 1;
  for (size_t slash; (slash = clean.find('/', from)) != std::string::npos; from = slash + 1) {
    at = clean.substr(0, slash);
    const Inode* n = node(at);
    if (n == nullptr) {
      errno = ENOENT;
      return -1;
    }
    if (!n->directory) {
      errno = ENOTDIR;
      return -1;
    }
  }
  return 0;
}

std::shared_ptr<MemoryFiles::Inode> MemoryFiles::new_inode(bool directory, mode_t mode) {
  auto inode = std::make_shared<Inode>();
  inode->directory = directory;
  // Only permission bits are stored; the file type comes from the directory flag when fill_stat()
  // joins the two.
  inode->mode = mode & 07777;
  inode->number = next_inode_++;
  return inode;
}

// Creates from the top down, "/a" before "/a/b", so that each new node has its parent. Nodes that
// exist are kept with their inode and mode.
void MemoryFiles::make_dirs(const std::string& path) {
  std::string clean;
  if (!normal(path.c_str(), &clean)) return;
  size_t from = 1;
  for (;;) {
    size_t slash = clean.find('/', from);
    std::string at = slash == std::string::npos ? clean : clean.substr(0, slash);
    if (node(at) == nullptr) nodes_[at] = new_inode(true, 0755);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
}

void MemoryFiles::put(const std::string& path, const std::string& data) {
  std::string clean;
  if (!normal(path.c_str(), &clean) || clean == "/") return;
  make_dirs(parent_of(clean));
  // For a new name operator[] inserts a null pointer, which the next line replaces. An existing
  // file keeps its inode, so its mode stays and descriptors already open on it see the new data.
  auto& slot = nodes_[clean];
  if (slot == nullptr || slot->directory) slot = new_inode(false, 0644);
  slot->data = data;
}

bool MemoryFiles::get(const std::string& path, std::string* data) const {
  std::string clean;
  if (!normal(path.c_str(), &clean)) return false;
  const Inode* n = node(clean);
  if (n == nullptr || n->directory) return false;
  *data = n->data;
  return true;
}

int MemoryFiles::add_open(std::shared_ptr<Inode> inode, int flags) {
  // Numbers only go up and are not given out again after a close, so a stale descriptor keeps
  // failing with EBADF instead of reaching another file.
  int fd = next_fd_++;
  open_[fd] = {std::move(inode), flags & O_ACCMODE, (flags & O_APPEND) != 0, 0};
  return fd;
}

MemoryFiles::Open* MemoryFiles::find(int fd) {
  auto it = open_.find(fd);
  if (it == open_.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

// For calls that touch contents: a directory may be opened for reading, but using its descriptor
// here gives EISDIR.
MemoryFiles::Open* MemoryFiles::find_file(int fd) {
  Open* o = find(fd);
  if (o != nullptr && o->inode->directory) {
    errno = EISDIR;
    return nullptr;
  }
  return o;
}

int MemoryFiles::open(const char* path, int flags, mode_t mode) {
  std::string clean;
  if (!normal(path, &clean)) return -1;
  if (parent_ok(clean) != 0) return -1;
  const int access = flags & O_ACCMODE;
  auto it = nodes_.find(clean);
  if (it == nodes_.end()) {
    if ((flags & O_CREAT) == 0) {
      errno = ENOENT;
      return -1;
    }
    if ((flags & O_DIRECTORY) != 0) {
      errno = EINVAL;
      return -1;
    }
    // The mode counts only when the file is created: 0777 under a mask of 022 gives 0755.
    it = nodes_.emplace(clean, new_inode(false, mode & ~umask_)).first;
  } else {
    Inode& n = *it->second;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    if (n.directory && (access != O_RDONLY || (flags & O_CREAT) != 0)) {
      errno = EISDIR;
      return -1;
    }
    if (!n.directory && (flags & O_DIRECTORY) != 0) {
      errno = ENOTDIR;
      return -1;
    }
    if (!n.directory && (flags & O_TRUNC) != 0 && access != O_RDONLY) n.data.clear();
  }
  return add_open(it->second, flags);
}

int MemoryFiles::close(int fd) {
  auto it = open_.find(fd);
  if (it == open_.end()) {
    errno = EBADF;
    return -1;
  }
  // Only the holder releases the lock; closing another descriptor of the same file leaves it held.
  // For an unlinked file, erasing the last open description also frees the data.
  if (it->second.inode->lock_holder == fd) it->second.inode->lock_holder = -1;
  open_.erase(it);
  return 0;
}

ssize_t MemoryFiles::pread(int fd, void* buffer, size_t count, off_t offset) {
  Open* o = find_file(fd);
  if (o == nullptr) return -1;
  if (o->access == O_WRONLY) {
    errno = EBADF;
    return -1;
  }
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const std::string& data = o->inode->data;
  const uint64_t at = static_cast<uint64_t>(offset);
  // Must come before the subtraction below, which would wrap around for an offset past the end.
  // With 11 bytes, offset 7 and count 7, 4 bytes are copied.
  if (at >= data.size()) return 0;
  const size_t n = std::min<size_t>(count, data.size() - at);
  memcpy(buffer, data.data() + at, n);
  return static_cast<ssize_t>(n);
}

ssize_t MemoryFiles::pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  Open* o = find_file(fd);
  if (o == nullptr) return -1;
  if (o->access == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  std::string& data = o->inode->data;
  const size_t at = static_cast<size_t>(offset);
  // Returns before the resize, so an empty write past the end does not lengthen the file.
  if (count == 0) return 0;
  // A gap is filled with zeros: one byte written at offset 6 of a 3-byte file makes it 7 bytes
  // long, with bytes 3 to 5 zero.
  if (data.size() < at + count) data.resize(at + count, '\0');
  memcpy(data.data() + at, buffer, count);
  return static_cast<ssize_t>(count);
}

ssize_t MemoryFiles::read(int fd, void* buffer, size_t count) {
  Open* o = find_file(fd);
  if (o == nullptr) return -1;
  ssize_t n = pread(fd, buffer, count, static_cast<off_t>(o->position));
  // Moves by what was really read, so a failure or the end of the file leaves the position alone.
  if (n > 0) o->position += static_cast<uint64_t>(n);
  return n;
}

ssize_t MemoryFiles::write(int fd, const void* buffer, size_t count) {
  Open* o = find_file(fd);
  if (o == nullptr) return -1;
  // Moved to the end before each write, so an earlier seek does not decide where appended data
  // lands. A read-only descriptor is left out because pwrite() refuses it and its position must
  // not change.
  if (o->append && o->access != O_RDONLY) o->position = o->inode->data.size();
  ssize_t n = pwrite(fd, buffer, count, static_cast<off_t>(o->position));
  if (n > 0) o->position += static_cast<uint64_t>(n);
  return n;
}

off_t MemoryFiles::lseek(int fd, off_t offset, int whence) {
  Open* o = find(fd);
  if (o == nullptr) return -1;
  // An unknown whence gives -1 and so shares the EINVAL below with a result before the start. A
  // position past the end is accepted; only a later write fills the gap.
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(o->position)
                       : whence == SEEK_END ? static_cast<int64_t>(o->inode->data.size())
                                            : -1;
  if (base < 0 || base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  o->position = static_cast<uint64_t>(base + offset);
  return static_cast<off_t>(o->position);
}

void MemoryFiles::fill_stat(const Inode& inode, struct stat* st) {
  memset(st, 0, sizeof(*st));
  st->st_mode = (inode.directory ? S_IFDIR : S_IFREG) | inode.mode;
  st->st_ino = inode.number;
  st->st_nlink = inode.directory ? 2 : 1;
  st->st_size = inode.directory ? 4096 : static_cast<off_t>(inode.data.size());
  st->st_blksize = 4096;
  // Counts 512-byte units, rounded up: 11 bytes take 1, an empty file 0, a directory 8.
  st->st_blocks = (st->st_size + 511) / 512;
}

int MemoryFiles::fstat(int fd, struct stat* st) {
  Open* o = find(fd);
  if (o == nullptr) return -1;
  fill_stat(*o->inode, st);
  return 0;
}

int MemoryFiles::ftruncate(int fd, off_t length) {
  Open* o = find_file(fd);
  if (o == nullptr) return -1;
  if (length < 0 || o->access == O_RDONLY) {
    errno = EINVAL;  // as the host answers both
    return -1;
  }
  // Cuts or extends with zeros; no descriptor's position moves.
  o->inode->data.resize(static_cast<size_t>(length), '\0');
  return 0;
}

int MemoryFiles::fchmod(int fd, mode_t mode) {
  Open* o = find(fd);
  if (o == nullptr) return -1;
  o->inode->mode = mode & 07777;
  return 0;
}

int MemoryFiles::stat(const char* path, struct stat* st) {
  std::string clean;
  // parent_ok() goes first so that a path below a file gives ENOTDIR, where the lookup alone would
  // give ENOENT.
  if (!normal(path, &clean) || parent_ok(clean) != 0) return -1;
  const Inode* n = node(clean);
  if (n == nullptr) {
    errno = ENOENT;
    return -1;
  }
  fill_stat(*n, st);
  return 0;
}

int MemoryFiles::lstat(const char* path, struct stat* st) { return stat(path, st); }

int MemoryFiles::access(const char* path, int mode) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  // As for a caller that may do anything: executing needs one execute bit
  // (a directory can always be searched).
  if ((mode & X_OK) != 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int MemoryFiles::unlink(const char* path) {
  std::string clean;
  if (!normal(path, &clean) || parent_ok(clean) != 0) return -1;
  auto it = nodes_.find(clean);
  if (it == nodes_.end()) {
    errno = ENOENT;
    return -1;
  }
  if (it->second->directory) {
    errno = EISDIR;
    return -1;
  }
  // Descriptors open on the file keep it.
  nodes_.erase(it);
  return 0;
}

// Every refusal comes before the first change, so a failed rename leaves the map as it was. Inodes
// are moved, not copied: descriptors on the source stay valid, and those on a replaced file keep
// its old contents.
int MemoryFiles::rename(const char* from, const char* to) {
  std::string source;
  std::string target;
  if (!normal(from, &source) || !normal(to, &target)) return -1;
  if (parent_ok(source) != 0) return -1;
  auto it = nodes_.find(source);
  if (it == nodes_.end()) {
    errno = ENOENT;
    return -1;
  }
  if (parent_ok(target) != 0) return -1;
  if (source == target) return 0;
  const Inode* existing = node(target);
  const bool directory = it->second->directory;
  if (existing != nullptr && existing->directory != directory) {
    errno = directory ? ENOTDIR : EISDIR;
    return -1;
  }
  if (directory) {
    // The trailing slash keeps a sibling such as "/tmp/dx" from counting as inside "/tmp/d".
    const std::string inside = source + "/";
    if (target.compare(0, inside.size(), inside) == 0) {
      errno = EINVAL;
      return -1;
    }
    const std::string below = target + "/";
    for (const auto& [path, n] : nodes_) {
      if (path.compare(0, below.size(), below) == 0) {
        errno = ENOTEMPTY;
        return -1;
      }
    }
    // Full paths are the keys, so every node below the directory needs a new one: moving "/tmp/d"
    // to "/tmp/moved" turns "/tmp/d/e/f" into "/tmp/moved/e/f". They are collected first so that
    // the walk cannot meet keys it has just inserted.
    std::vector<std::pair<std::string, std::shared_ptr<Inode>>> moved;
    for (auto at = nodes_.begin(); at != nodes_.end();) {
      if (at->first == source || at->first.compare(0, inside.size(), inside) == 0) {
        moved.emplace_back(target + at->first.substr(source.size()), at->second);
        at = nodes_.erase(at);
      } else {
        ++at;
      }
    }
    nodes_.erase(target);
    for (auto& [path, n] : moved) nodes_[path] = std::move(n);
    return 0;
  }
  std::shared_ptr<Inode> moving = it->second;
  nodes_.erase(it);
  nodes_[target] = std::move(moving);
  return 0;
}

FILE* MemoryFiles::fopen(const char* path, const char* mode) {
  const int flags = platform::open_flags_of_mode(mode);
  if (flags < 0) return nullptr;
  const int fd = open(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    // Keeps the reason fdopen() failed, whatever close() does to errno.
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

FILE* MemoryFiles::fdopen(int fd, const char* mode) {
  if (find(fd) == nullptr) return nullptr;
  auto* cookie = new StreamCookie{this, fd};
  cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
  FILE* file = fopencookie(cookie, mode, io);
  // On failure the descriptor stays open and still belongs to the caller; fopen() closes it for
  // that reason.
  if (file == nullptr) delete cookie;
  return file;
}

int MemoryFiles::list_directory(const char* path, platform::DirectoryVisitor visit, void* context) {
  std::string clean;
  if (!normal(path, &clean) || parent_ok(clean) != 0) return -1;
  const Inode* n = node(clean);
  if (n == nullptr || !n->directory) {
    errno = n == nullptr ? ENOENT : ENOTDIR;
    return -1;
  }
  const std::string inside = clean == "/" ? "/" : clean + "/";
  // The names first: a visitor may look at the files while it is called.
  std::vector<std::string> names;
  // The map is sorted, so all paths with this prefix stand together and the first one without it
  // ends the walk. The slash in the prefix keeps "/etc/keysake" out of a listing of "/etc/keys".
  for (auto it = nodes_.lower_bound(inside); it != nodes_.end(); ++it) {
    if (it->first.compare(0, inside.size(), inside) != 0) break;
    std::string name = it->first.substr(inside.size());
    // A deeper path such as "sub/deeper" is skipped; "sub" has a node of its own.
    if (name.find('/') != std::string::npos) continue;
    if (name.size() >= static_cast<size_t>(platform::kDirectoryNameLength)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    int result = visit(name.c_str(), context);
    if (result != 0) return result;
  }
  return 0;
}

int MemoryFiles::set_blocking(int fd) { return find(fd) == nullptr ? -1 : 0; }

int MemoryFiles::try_lock_exclusive(int fd) {
  Open* o = find(fd);
  if (o == nullptr) return -1;
  int& holder = o->inode->lock_holder;
  // The lock sits in the inode, so two opens of one file compete for it, while the holder may ask
  // again and succeed.
  if (holder != -1 && holder != fd) {
    errno = EWOULDBLOCK;
    return -1;
  }
  holder = fd;
  return 0;
}

int MemoryFiles::lock_exclusive(int fd) {
  if (try_lock_exclusive(fd) == 0) return 0;
  // Other errors, such as EBADF for an unknown descriptor, pass through unchanged.
  if (errno == EWOULDBLOCK) errno = EDEADLK;
  return -1;
}

}  // namespace testsupport
