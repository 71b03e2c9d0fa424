// The security floor an image must reach, after its signature verified.
#include <stdio.h>

#include "gate/gate.h"
#include "image/image_file.h"
#include "image/signature.h"
#include "parts/security_floor.h"

// The bound is inclusive: with a floor of 5, epoch 5 passes, while epoch 4 fills the message and
// returns kBelowFloor.
int check_epoch_floor(uint32_t epoch, char* message) {
  const uint32_t floor = security_floor();
  if (epoch >= floor) return 0;
  snprintf(message, kMessageBufferSize, "Security epoch %u of the image is below the floor %u\n",
           static_cast<unsigned>(epoch), static_cast<unsigned>(floor));
  return kBelowFloor;
}

int check_security_floor(const ImageFile& image, char* message) {
  // An unverified epoch keeps its default 0, which says nothing about the image.
  if (!image.epoch_verified) return 0;
  return check_epoch_floor(image.epoch, message);
}
