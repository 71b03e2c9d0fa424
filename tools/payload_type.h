// What a payload starts with, for mkupfw's type checks: the kernel entry
// must hold something the boot loader boots (a legacy image, or a flattened
// device tree image such as a FIT), the root file system entry a UBI image,
// a SquashFS or a legacy image.
#ifndef TOOLS_PAYLOAD_TYPE_H_
#define TOOLS_PAYLOAD_TYPE_H_

#include <stddef.h>

#include <string>

namespace mkupfw {

enum class PayloadType {
  kLegacyImage,  // with a header CRC that matches
  kDeviceTree,   // flattened device tree (also a FIT image)
  kUbi,
  kSquashfs,
  kOther,
};

// Bytes to read from the start of a payload for classify_payload().
constexpr size_t kPayloadProbeSize = 64;

// The type of a payload whose first `length` bytes (at most
// kPayloadProbeSize are looked at) are `start`; `found` is set to what was
// found, as words for a message ("a SquashFS file system", "an ARM zImage
// (wrap it with mkimage)", "unknown bytes 12 34 56 78").
PayloadType classify_payload(const unsigned char* start, size_t length, std::string* found);

// Whether entry `index` of an image may hold a payload of this type.
bool type_suits_entry(int index, PayloadType type);

// What entry `index` must hold, as words ("a legacy boot image or a
// flattened device tree image"), or "" for an entry that takes anything.
const char* entry_requirement(int index);

}  // namespace mkupfw

#endif  // TOOLS_PAYLOAD_TYPE_H_
