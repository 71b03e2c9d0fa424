// mkupfw --info: what an upgrade image holds, as aligned text for people.
// The header is read with the image library's own reader and every payload's
// CRC-32 is checked against the file, so no board is needed.
#ifndef TOOLS_UPFW_INFO_H_
#define TOOLS_UPFW_INFO_H_

#include <string>

namespace mkupfw {

// Describes the image at `path` in *text: its size, its AI mask in
// hexadecimal and one row per entry (slot, name, version, date, offset,
// size, addr, flag, stored CRC-32 and what the file holds for the payload).
// 0, or 1 with one line in *error when the header cannot be read. The file
// is read through the installed platform.
int describe_image(const std::string& path, std::string* text, std::string* error);

}  // namespace mkupfw

#endif  // TOOLS_UPFW_INFO_H_
