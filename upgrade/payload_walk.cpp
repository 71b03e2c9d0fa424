#include "upgrade/payload_walk.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "common/result_codes.h"
#include "image/image_proof.h"
#include "upgrade/progress.h"

namespace upgrade {

namespace {

// The one page buffer of the process, reused by every walk.
unsigned char g_page[kMaxPageSize];

// The piece of the image being served: read whole at its start, proven,
// then taken page by page.
struct Piece {
  unsigned char data[kPieceSize];
  uint64_t start;  // payload offset of data[0]
  size_t length;   // bytes held (fewer than asked at the end of the file)
  bool valid;
};
Piece g_piece;
static_assert(kPieceSize % kMaxPageSize == 0, "pages lie within one piece");
static_assert(kPieceSize == kChunkSize, "a piece is one transfer");

// The bytes read for the piece at payload offset `at`: the payload's rest
// rounded up to whole pages, at most one piece.
size_t piece_read_length(const PayloadSource& s, uint64_t at) {
  const uint64_t rest = (s.size - at + s.page - 1) / s.page * s.page;
  return rest < kPieceSize ? static_cast<size_t>(rest) : kPieceSize;
}

// Reads and proves the piece at payload offset `at` into `out`: the bytes
// read (0 at the end of the file), -1 when the read failed before any byte,
// or kImageChanged.
ssize_t read_piece(const PayloadSource& s, uint64_t at, unsigned char* out) {
  // A reader hands out the payload's own bytes only: what follows them in
  // the source belongs to the next part of the image.
  if (s.reader != nullptr) return s.reader->read(out, piece_length(s.size, at));
  const ssize_t got = image_pread(*s.image, out, piece_read_length(s, at), s.offset + at);
  if (got < 0) return -1;
  size_t payload = piece_length(s.size, at);
  if (static_cast<size_t>(got) < payload) payload = static_cast<size_t>(got);
  if (proof_check_piece(s.image->proof, s.slot, at, out, payload) != 0) return kImageChanged;
  return got;
}

// Copies up to `length` bytes of the payload at payload offset `at` into
// `out`: the bytes copied, -1 on a read error before any byte, or
// kImageChanged.
ssize_t source_page(PayloadSource* s, uint64_t at, unsigned char* out, size_t length) {
  const unsigned char* data;
  size_t have;
  if (s->held != nullptr) {
    data = s->held.get() + (at < s->held_length ? at : s->held_length);
    have = at < s->held_length ? s->held_length - static_cast<size_t>(at) : 0;
  } else {
    Piece& p = g_piece;
    const uint64_t start = at / kPieceSize * kPieceSize;
    if (!p.valid || p.start != start) {
      p.valid = false;
      const ssize_t got = read_piece(*s, start, p.data);
      if (got < 0) return got;
      p.start = start;
      p.length = static_cast<size_t>(got);
      p.valid = true;
    }
    const size_t in = static_cast<size_t>(at - p.start);
    data = p.data + in;
    have = in < p.length ? p.length - in : 0;
  }
  if (have > length) have = length;
  memcpy(out, data, have);
  return static_cast<ssize_t>(have);
}

}  // namespace

int hold_payload(PayloadSource* s) {
  const size_t whole = (static_cast<size_t>(s->size) + s->page - 1) / s->page * s->page;
  s->held.reset(new (std::nothrow) unsigned char[whole]);
  s->held_length = 0;
  if (s->held == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  for (uint64_t at = 0; at < s->size; at += kPieceSize) {
    const ssize_t got = read_piece(*s, at, s->held.get() + at);
    if (got < 0) {
      s->held.reset();
      return static_cast<int>(got);
    }
    s->held_length = static_cast<size_t>(at) + static_cast<size_t>(got);
    if (static_cast<size_t>(got) < piece_read_length(*s, at)) break;
  }
  return 0;
}

int walk_payload(PayloadSource* source, const UpdateJob& job, int device,
                 const platform::MtdInfo& info, PageSink sink, bool read_pages, FILE* trace,
                 WalkTally* tally) {
  platform::Platform& os = platform::current();
  const bool program = sink == PageSink::kProgram;
  const uint32_t page = info.writesize;
  source->page = page;
  g_piece.valid = false;
  memset(g_page, 0, sizeof(g_page));
  uint32_t remaining = job.size;
  // 64 bits: an entry near the end of a large image must not wrap.
  uint64_t at = 0;
  BlockWalk walk;
  walk_start(&walk, info.erasesize);
  while (remaining != 0 && walk.write < info.size) {
    // The bad blocks stepped over count also when the walk's next query
    // fails (past the device's last block): the writer reports them too.
    const int bad = walk_skip_bad(device, &walk);
    tally->bad_count = walk.bad_count;
    memcpy(tally->bad, walk.bad, sizeof(tally->bad));
    if (bad < 0) {
      if (program) {
        int saved = errno;
        if (trace != nullptr) fprintf(trace, "ioctl get bad block==ret:%d\n", bad);
        errno = saved;
        perror("ioctl get bad block");
      }
      return kBadBlockQueryFailed;
    }
    // A walk that stepped past the last good block programs beyond the
    // device's end, which fails.
    if (!program && walk.write >= info.size) return kPageWriteFailed;
    uint32_t length = page;
    if (job.pad != 0 && remaining < page) {
      length = remaining;
      memset(g_page + length, 0xFF, page - length);
    }
    bool erased = false;
    if (read_pages) {
      const ssize_t got = source_page(source, at, g_page, length);
      if (got == kImageChanged) {
        if (program) fputs(kImageChangedLine, stderr);
        return kImageChanged;
      }
      if (got == 0) {
        if (program) fputs("read file return 0 size!\n", stderr);
        break;
      }
      if (got != static_cast<ssize_t>(length)) {
        if (program) fputs("File I/O error on input file.\n", stderr);
        return kInputReadFailed;
      }
      erased = page_is_erased(g_page, page);
    }
    if (erased) {
      // The block was erased just now: the page already holds these data.
      tally->pages_left_erased++;
    } else if (program) {
      if (os.pwrite(device, g_page, page, static_cast<off_t>(walk.write)) !=
          static_cast<ssize_t>(page)) {
        fputs("Pwrite file to mtd fail.\n", stderr);
        return kPageWriteFailed;
      }
      tally->pages_programmed++;
    }
    remaining -= length;
    walk.write += page;
    at += page;
    if (program) run_progress_bytes(job.size - remaining);
    tally->pages++;
    tally->end = walk.write;
  }
  if (remaining > 0) {
    if (program) fputs("Data was only partially written due to error\n", stderr);
    return kPartiallyWritten;
  }
  return 0;
}

}  // namespace upgrade
