// Test support: crafting image files entry by entry, with fields that the
// tests may then spoil on purpose.
#ifndef IMAGE_IMAGE_TEST_BUILDER_H_
#define IMAGE_IMAGE_TEST_BUILDER_H_

#include <string.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "image/image.h"
#include "tests/support/support.h"

namespace imagetest {

class TestImage {
 public:
  TestImage() { memset(&header, 0, sizeof(header)); }

  ImageHeader header;
  std::string body;  // the bytes after the header

  // Defines entry `index` by name and version only.
  ImageEntry& define(int index, const std::string& name, uint32_t version = 0) {
    ImageEntry& e = header.entries[index];
    memset(e.name, 0, sizeof(e.name));
    memcpy(e.name, name.data(), name.size() < kImageNameSize ? name.size() : kImageNameSize);
    e.version = version;
    return e;
  }
  // Defines entry `index` with a payload appended after the earlier ones.
  ImageEntry& add(int index, const std::string& name, const std::string& payload,
                  uint32_t version = 0, uint32_t date = 0) {
    ImageEntry& e = define(index, name, version);
    e.offset = static_cast<uint32_t>(kImageHeaderSize + body.size());
    e.size = static_cast<uint32_t>(payload.size());
    e.date = date;
    e.crc32 = ::crc32(0, payload.data(), payload.size());
    body += payload;
    return e;
  }
  std::string bytes() const {
    std::string out(kImageHeaderSize, '\0');
    encode_image_header(header, reinterpret_cast<unsigned char*>(out.data()));
    return out + body;
  }
  void write(const std::string& host_path) const { testsupport::write_file(host_path, bytes()); }
};

// A payload of `size` bytes that differs from position to position.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++)
    s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

}  // namespace imagetest

#endif  // IMAGE_IMAGE_TEST_BUILDER_H_
