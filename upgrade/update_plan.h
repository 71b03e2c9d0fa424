// The update run's plan, shared by the run itself and by the pre-flight
// check that predicts it: what the run reads before it writes anything (the
// header, the partition table, the MTD device map), the boot texts aimed at
// the other bank, and one job per payload to install. Planning prints what
// the run prints and changes nothing on the board.
#ifndef UPGRADE_UPDATE_PLAN_H_
#define UPGRADE_UPDATE_PLAN_H_

#include <stdint.h>

#include "image/image.h"
#include "image/image_file.h"
#include "parts/parts.h"
#include "upgrade/nand_walk.h"
#include "upgrade/upgrade.h"

namespace upgrade {
struct PayloadSource;
}  // namespace upgrade

struct UpdatePlan {
  ImageHeader header;
  PartitionTable table;  // bootargs and bootcmd already aimed at the other bank
  MtdDeviceMap map;
  UpdateJob jobs[kImageEntryCount];
  unsigned char planned[kImageEntryCount];
  char text[kBootTextSize];  // work buffer of the boot-text edits
  int bank;                  // the running bank
  // The AI partition is rewritten although the image has no AI payload: it
  // is erased and its record stored with size 0.
  bool ai_erased_without_payload;
  // The partitions being rewritten, in job order, as the run's first
  // environment write stores them (empty until then).
  char marker[64];
  // With keys installed: the verified image's security epoch, recorded for
  // the bank written (its variable removed by the first write, stored by
  // the final switch). Not set: nothing of it is stored.
  bool keeps_epoch;
  char epoch_text[12];
};

// Takes the image's verified security epoch into the plan, for the bank the
// plan writes (nothing when the signature was not verified with keys).
void plan_security_epoch(const ImageFile& image, UpdatePlan* plan);

// Plans the run for `plan->header` (already read) on a board running
// `bank`: 0, or the run's result code after its message (-4, -9, -10).
int plan_update(int bank, UpdatePlan* plan);

// The run's first environment write, after planning and before anything is
// quiesced or erased: once it is checked that the environment has room for
// every store the run will make, it stores the marker naming the planned
// partitions, deletes the records (and a recorded security epoch) of the
// bank being rewritten and disarms a fallback that could boot it. 0, or -32
// after the message.
int begin_marked_write(UpdatePlan* plan);
// What a job's record store also does to the marker of the upgrade in
// progress.
struct MarkerStep {
  bool active;    // the record store also writes the marker
  char text[64];  // its new list; empty: the marker is deleted
};
// The step of the job in `slot`: its partition leaves the marker's list when
// no later job writes it (the marker is deleted once its list is empty).
// Inactive when the plan keeps no marker.
MarkerStep marker_after_job(const UpdatePlan& plan, int slot);
// No change to the marker.
constexpr MarkerStep kNoMarkerStep = {false, {}};
// The run's final switch: the boot settings aimed at the bank written, the
// marker deleted and the bank's security epoch where the plan keeps one, in
// one write; 0 or -1.
int store_final_switch(const UpdatePlan* plan);

// The partition bit of a slot in a composite result code (0 for none).
uint32_t slot_result_bit(int slot);
// A failed writer's code as the job reports it: with 0x800 (kImageChanged
// as it is).
int writer_failure(int writer_code);
// A failed job's code as the run returns it: with the slot's partition bit
// (kImageChanged as it is).
int composite_job_code(int job_code, int slot);

// Records a read-back job's partition in the environment, with the marker's
// step in the same write: 0, or 15 (no such partition) or 17 (the store
// failed) after the message.
int store_job_record(const UpdateJob* job, PartitionTable* table, const MarkerStep& step);

// What a job's writer and read-back did, for the install journal.
struct JobReport {
  uint64_t pages_programmed;   // pages the writer programmed
  uint64_t pages_left_erased;  // pages of all-0xFF data it left erased
  uint32_t bad_count;
  uint64_t bad[upgrade::kWalkBadBlocks];
  bool read_back;         // the read-back computed a CRC
  uint32_t readback_crc;  // its value
  bool record_stored;
};

// The writer of the job in `slot` of the opened image (nand_flash_write_file
// with what it did in `report`); the read-back of a written job, storing its
// record with the marker's step (nand_flash_check_file).
int nand_flash_write_file(const ImageFile& image, int slot, const UpdateJob* job,
                          JobReport* report);
// The same writer with the pages of `source` as they are: a payload held
// in memory, or one taken from its reader as it arrives (the image is not
// read).
int nand_flash_write_source(upgrade::PayloadSource* source, int slot, const UpdateJob* job,
                            JobReport* report);
int nand_flash_check_file(const UpdateJob* job, uint32_t expected_crc, PartitionTable* table,
                          const MarkerStep& step, JobReport* report);
// One job as the install journal keeps it: what the writer and the
// read-back did, and the job's own result code.
void journal_update_job(int slot, const UpdateJob& job, const JobReport& report,
                        uint32_t expected_crc, int code);
// The read-back alone: 0 when the written payload's CRC-32 is
// `expected_crc`, else the read-back's code (8, 12, 13, 14) after its
// message; no record is stored.
int nand_read_back(const UpdateJob* job, uint32_t expected_crc, JobReport* report);
// Erases the job's partition again after a failure (the AI partition never
// keeps part of a payload that could not be written whole, or that did not
// verify).
void erase_job_partition_again(const UpdateJob& job);

// What the writer will find on a job's device, assuming every erase and
// page program succeeds: the pages its walk covers, those it leaves erased,
// the bad blocks its walk steps over, and the writer's result code.
struct WriteFit {
  int code;                    // 0, or the code nand_flash_write_file would return
  uint64_t pages;              // pages the payload covers (programmed or left erased)
  uint64_t pages_left_erased;  // of them, pages of all-0xFF data left erased
  uint64_t end;                // device offset after the last page
  uint32_t device_size;        // bytes
  uint32_t good_blocks;        // erase blocks of the device that are good
  uint32_t bad_count;          // bad blocks the walk steps over
  uint64_t bad[upgrade::kWalkBadBlocks];
};
// Walks the job's device read-only, as the writer does, and, when the
// payload may hold pages that are all 0xFF (the verification saw such a
// unit), reads its pieces from the image (proven as the writer proves them)
// to count the pages the writer leaves erased; 0 or the code.
int predict_nand_write(const ImageFile& image, int slot, const UpdateJob* job, WriteFit* fit,
                       bool may_have_erased_pages = true);

// The update run followed without writing: every step the run takes before
// its first write, then for each job in the run's order the writer's walk
// (predict_nand_write) and the record the read-back would store, then the
// boot settings. The environment must be loaded in a dry run
// (env_set_dry_run), so that the stores change memory only, in the run's
// order, and the first one that does not fit fails as it would on the board.
// Flash operations, the erase commands and the unmounts are assumed to
// succeed; nothing is run, erased, unmounted or written.
enum PredictedStep {
  kStepNone = 0,  // the run succeeds
  kStepVerify,    // a payload's CRC-32 (-2)
  kStepHeader,    // the header cannot be read (-1)
  kStepPlan,      // the partition table, the device map or the boot texts
  kStepMarker,    // the environment's room or its first write (-32)
  kStepWrite,     // a job's writer
  kStepRecord,    // a job's record store
  kStepBoot,      // the boot settings' store (18)
};
struct JobPrediction {
  int slot;
  UpdateJob job;
  WriteFit fit;
  int record_code;  // store_job_record's result (-1 when not reached)
};
struct UpdatePrediction {
  PayloadCheck crc[kImageEntryCount];
  UpdatePlan plan;
  JobPrediction jobs[kImageEntryCount];
  int job_count;
  int code;  // the result code the run would return
  PredictedStep step;
  int failed_slot;  // the job that fails, -1 for none
};
int UPFW_predict_update(ImageFile* image, UpdatePrediction* prediction);

#endif  // UPGRADE_UPDATE_PLAN_H_
