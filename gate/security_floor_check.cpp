// The security floor an image must reach, after its signature verified.
#include <stdio.h>

#include "gate/gate.h"
#include "image/image_file.h"
#include "image/signature.h"
#include "parts/security_floor.h"

int check_security_floor(const ImageFile& image, char* message) {
  if (!image.epoch_verified) return 0;
  const uint32_t floor = security_floor();
  if (image.epoch >= floor) return 0;
  snprintf(message, kMessageBufferSize, "Security epoch %u of the image is below the floor %u\n",
           static_cast<unsigned>(image.epoch), static_cast<unsigned>(floor));
  return kBelowFloor;
}
