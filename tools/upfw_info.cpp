// Describing an upgrade image for mkupfw --info.
#include "tools/upfw_info.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/crc32.h"
#include "common/packed.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/signature.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace mkupfw {
namespace {

// Turns an upgrade image into text: describe_image() opens the file, maps a header that cannot be
// read to an error message, and otherwise writes summary lines, the signature trailer if there is
// one, and a table with a row per entry. Each row's last cell comes from payload_check(), which
// reads the payload in pieces of kChunk bytes and compares its CRC-32 with the entry's. A bad
// payload is reported in its cell and does not make the call fail; only an unreadable file or
// header does.
constexpr size_t kChunk = 64 * 1024;

// kTitles and the list in entry_row() must both have this many cells in the same order. A missing
// cell would compile and leave an empty column at the end.
constexpr int kColumns = 10;
using Row = std::array<std::string, kColumns>;
const Row kTitles = {"slot", "name", "version", "date",  "offset",
                     "size", "addr", "flag",    "crc32", "payload"};

std::string hex32(uint32_t value) {
  // Sized by a sample of the result; sizeof includes the terminator, so this is 11 bytes.
  char text[sizeof("0x00000000")];
  snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string version_text(uint32_t version) {
  char text[kVersionTextSize];
  format_version(text, sizeof(text), version);
  return text;
}

std::string date_text(uint32_t date) {
  char text[kDateTextSize];
  format_date(text, sizeof(text), date);
  return text;
}

// The entry's name with the bytes a terminal would act on shown as '?';
// "-" for an entry without a name.
std::string printable_name(const ImageEntry& e) {
  char name[kImageNameSize + 1];
  entry_name(e, name);
  std::string text = name;
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Works byte by byte, so a character of two UTF-8 bytes shows as two question marks and the
    // text keeps its length.
    if (byte < 0x20 || byte >= 0x7F) c = '?';
  }
  return text.empty() ? "-" : text;
}

// The mask in hexadecimal, and the AI types it declares.
std::string mask_text(uint64_t mask) {
  // A mask of 0x12 has bits 1 and 4 set and gives "0x12 (AI types 1, 4)"; a mask of 0 gives "0x0
  // (no AI type)".
  char hex[sizeof("0x0000000000000000")];
  snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(mask));
  std::string types;
  for (int t = 0; t < 64; t++) {
    if ((mask >> t & 1u) == 0) continue;
    types += types.empty() ? "" : ", ";
    types += std::to_string(t);
  }
  if (types.empty()) return std::string(hex) + " (no AI type)";
  // A comma is present only with two or more types, so it decides between singular and plural.
  return std::string(hex) + (types.find(',') == std::string::npos ? " (AI type " : " (AI types ") +
         types + ")";
}

// What the file holds where the entry places its payload.
std::string payload_check(int fd, const ImageEntry& e, uint64_t file_size) {
  if (!entry_has_payload(e)) return "none";
  if (!entry_within(e, file_size)) {
    // Avoids an unsigned wrap when the entry starts behind the end of the file. In a file of 1000
    // bytes, offset 900 with size 200 reports 100 of 200 bytes, and offset 1200 reports 0.
    uint64_t there = e.offset < file_size ? file_size - e.offset : 0;
    return "runs past the end of the file (" + std::to_string(there) + " of " +
           std::to_string(e.size) + " bytes there)";
  }
  platform::Platform& os = platform::current();
  std::vector<unsigned char> buffer(kChunk);
  // The CRC is passed back in with each piece, so the result is that of the whole payload however
  // the reads were split.
  uint32_t running = 0;
  uint64_t done = 0;
  while (done < e.size) {
    size_t want = e.size - done < kChunk ? static_cast<size_t>(e.size - done) : kChunk;
    ssize_t n = os.pread(fd, buffer.data(), want, static_cast<off_t>(e.offset + done));
    // An interrupted read is repeated at the same place, since done has not moved. A short read
    // simply continues from the new done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("unreadable: ") + strerror(errno);
    // The size was checked earlier, so this means the file shrank meanwhile; without the return
    // the loop would never end.
    if (n == 0) return "unreadable: the file ended early";
    running = crc32(running, buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return running == e.crc32 ? "crc ok" : "crc differs: the file's is " + hex32(running);
}

Row entry_row(int slot, int fd, const ImageEntry& e, uint64_t file_size) {
  return {std::to_string(slot),    printable_name(e),
          version_text(e.version), date_text(e.date),
          hex32(e.offset),         std::to_string(e.size),
          hex32(e.addr),           hex32(e.flag),
          hex32(e.crc32),          payload_check(fd, e, file_size)};
}

// The rows as columns two blanks apart, each as wide as its widest cell;
// the last column is not padded.
std::string table_text(const std::vector<Row>& rows) {
  size_t widths[kColumns] = {};
  for (const Row& row : rows) {
    for (int c = 0; c < kColumns; c++) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string text;
  for (const Row& row : rows) {
    for (int c = 0; c < kColumns; c++) {
      text += row[c];
      // Under the title "slot", four wide, the cell "0" gets 4 - 1 + 2 = 5 blanks. The subtraction
      // cannot wrap, because the widths were taken from these same rows.
      if (c + 1 < kColumns) text += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    text += '\n';
  }
  return text;
}

// Reads errno, so it must be called before anything else can change it; with errno 0 the message
// has no reason.
std::string with_reason(const std::string& what) {
  return errno != 0 ? what + ": " + strerror(errno) : what;
}

}  // namespace

int describe_image(const std::string& path, std::string* text, std::string* error) {
  ImageFile image;
  image_open(path.c_str(), &image);
  const ImageHeader& header = image.header;
  // Cleared so that with_reason() cannot append an error left over from before the header status
  // was asked for.
  errno = 0;
  switch (image_header_status(image)) {
    case kHeaderRead:
      break;
    case kHeaderNotOpened:
      if (image.error == EINVAL) {
        *error = path + " is not a regular file";
        return 1;
      }
      *error = with_reason("cannot read " + path);
      return 1;
    case kHeaderNoStatus:
      *error = with_reason("cannot read " + path);
      return 1;
    case kHeaderTooSmall:
      *error = path + " is no image: " + std::to_string(image.size()) + " bytes, fewer than the " +
               std::to_string(kImageHeaderSize) + " of a header";
      return 1;
    case kHeaderShortRead:
      *error = with_reason("cannot read the header of " + path);
      return 1;
  }
  const uint64_t file_size = image.size();

  *text = "image    " + path + "\n";
  *text += "size     " + std::to_string(file_size) + " bytes\n";
  *text += "ai-mask  " + mask_text(ai_mask_value(header.ai_mask)) + "\n";
  // A signed image's trailer (an unsigned image's description is unchanged).
  unsigned char raw[kTrailerSize];
  SignatureTrailer trailer;
  // The size test comes first because the read position is counted back from the end. If a step
  // fails, the signed and epoch lines are left out and the description goes on. Decoding only
  // recognises the trailer; the signature itself is not verified here.
  if (file_size >= kMinSignedImageSize &&
      image_pread(image, raw, sizeof(raw), file_size - kTrailerSize) ==
          static_cast<ssize_t>(sizeof(raw)) &&
      decode_trailer(raw, &trailer)) {
    char id[2 * kKeyIdSize + 1];
    format_hex(trailer.key_id, kKeyIdSize, id);
    *text += std::string("signed   key ") + id + " (the last " + std::to_string(kTrailerSize) +
             " bytes; mkupfw --verify checks it)\n";
    *text += "epoch    " + std::to_string(trailer.epoch) + "\n";
  }
  // The titles are an ordinary first row, so they count towards the column widths.
  std::vector<Row> rows = {kTitles};
  for (int i = 0; i < kImageEntryCount; i++) {
    // Entries without a payload are listed too, with "none" in the last column, so the slot
    // numbers have no gaps.
    rows.push_back(entry_row(i, image.fd.get(), header.entries[i], file_size));
  }
  *text += table_text(rows);
  return 0;
}

}  // namespace mkupfw
