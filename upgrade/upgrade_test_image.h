// Test support for the writer and the read-back: an image opened and one
// payload of it read and recorded as the run's verification does, so that
// the writer's proof of every piece holds for the bytes read now.
#ifndef UPGRADE_UPGRADE_TEST_IMAGE_H_
#define UPGRADE_UPGRADE_TEST_IMAGE_H_

#include <gtest/gtest.h>

#include <string>

#include "image/image_file.h"
#include "image/image_proof.h"
#include "upgrade/update_plan.h"
#include "upgrade/upgrade.h"

namespace upgradetest {

// Opens the image at `path` and records the payload of `job` as `slot`'s
// (keyed or by CRC-32) into `image`.
inline void open_verified(const char* path, const UpdateJob& job, int slot, bool keyed,
                          ImageFile* image) {
  image_open(path, image);
  ASSERT_EQ(proof_begin(&image->proof, keyed), 0);
  if (!image->opened()) return;
  ImageEntry entry{};
  entry.offset = job.offset;
  entry.size = job.size;
  std::string bytes(job.size, '\0');
  ssize_t got = image_pread(*image, bytes.data(), bytes.size(), job.offset);
  ASSERT_GE(got, 0);
  PieceRecorder recorder;
  recorder_start(&recorder, &image->proof, slot, entry);
  recorder_feed(&recorder, reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<size_t>(got));
  recorder_finish(&recorder);
}

// The writer on the image at `path` after its verification.
inline int write_job(const char* path, const UpdateJob& job, JobReport* report = nullptr,
                     int slot = kEntryFs) {
  ImageFile image;
  open_verified(path, job, slot, false, &image);
  JobReport scratch{};
  return nand_flash_write_file(image, slot, &job, report != nullptr ? report : &scratch);
}

}  // namespace upgradetest

#endif  // UPGRADE_UPGRADE_TEST_IMAGE_H_
