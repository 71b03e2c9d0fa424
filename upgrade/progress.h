// The progress of an update run, for a person or a web page: the run's
// phases (verify, then for each payload erase, write, read-back and records,
// then switch) and one integer percentage weighted by each phase's time.
// Flash phases are weighed by the device time the board's geometry gives
// them under the NAND timing model (common/nand_timing.h); the verification
// pass by an estimate per byte of the image. The percentage only grows,
// stays below 100 until the switch has been stored, and ends at 100 with
// code 0, or where the run stopped with the failure's code.
//
// The model is a plain record with free functions; the run keeps one of
// them and reports it to the progress file (report/progress_file.h) at each
// change of phase and at most once per whole percent, while the install
// journal is on (or always, when the program asks for it). Nothing here
// prints or changes the run.
#ifndef UPGRADE_PROGRESS_H_
#define UPGRADE_PROGRESS_H_

#include <stdint.h>

#include "image/image.h"
#include "platform/platform.h"
#include "report/progress_file.h"

struct ImageFile;
struct UpdateJob;
struct UpdatePlan;

namespace upgrade {

enum class Phase : uint8_t { kVerify, kErase, kWrite, kReadBack, kRecords, kSwitch };

// "verify", "erase", "write", "read-back", "records", "switch".
const char* phase_name(Phase phase);

// The estimate of the verification pass: reading the image from memory,
// its CRCs and, with keys installed, its digest.
constexpr uint64_t kVerifyNsPerByte = 10;
// The estimate of one environment store: a block erased, one 256 KiB copy
// programmed and read back.
constexpr uint64_t kStoreNs = 40000000;
// The geometry assumed before the plan has named the devices (the board's
// usual part): 2 KiB pages, 64 bytes of OOB, 128 KiB blocks.
constexpr platform::MtdInfo kAssumedGeometry = {platform::kMtdNandFlash, 0, 0, 0x20000, 2048, 64};

// One step of the run: a phase of one payload (slot; 0 for verify and
// switch), the bytes it covers, and its weight.
struct ProgressStep {
  Phase phase;
  int slot;
  char partition[32];  // empty: none
  uint64_t bytes;
  uint64_t weight_ns;
};

constexpr int kMaxProgressSteps = 2 + 4 * kImageEntryCount;

struct Progress {
  ProgressStep steps[kMaxProgressSteps];
  int count = 0;
  int current = 0;         // the step under way
  uint64_t base_done = 0;  // weight of the steps before it
  uint64_t step_done = 0;  // bytes of the current step done
  uint64_t total_ns = 0;   // weight of all steps
  int floor_percent = 0;   // where the planned steps start (the verify's share)
  int percent = 0;         // the percentage reached (only grows)
  bool ended = false;
  int code = 0;
};

ProgressStep progress_step(Phase phase, int slot, const char* partition, uint64_t bytes,
                           uint64_t weight_ns);

// Device time of the phases of a payload of `bytes` on a device of
// geometry `info` (the erase covers the whole device).
uint64_t erase_ns(const platform::MtdInfo& info);
uint64_t write_ns(uint64_t bytes, const platform::MtdInfo& info);
uint64_t read_back_ns(uint64_t bytes, const platform::MtdInfo& info);

// The progress before the plan: the verification of an image of
// `image_bytes`, whose payloads to install (`payload_bytes`) are weighed
// with the assumed geometry to give the verification its share.
void progress_start(Progress* p, uint64_t image_bytes, uint64_t payload_bytes);
// Replaces the steps after the verification with the planned ones (the
// first of them becomes current); the percentage reached is kept, and the
// steps share what is left of 100.
void progress_set_steps(Progress* p, const ProgressStep* steps, int count);
// Moves to the step of `phase` for `slot` (-1: the current step's slot); a
// step behind the current one is never gone back to. False when there is
// none.
bool progress_enter(Progress* p, Phase phase, int slot);
// The current step has done `bytes` of its bytes.
void progress_bytes(Progress* p, uint64_t bytes);
// The run ended with `code`: 0 reaches 100 in the switch phase; any other
// keeps the percentage and the phase where the run stopped.
void progress_finish(Progress* p, int code);

// --- The run's own progress, reported to the progress file ---

// Whether the runs of this process report their progress with the install
// journal off too (under a run id of their own).
void run_progress_always(bool on);
// Called with every object reported, after its write (whether or not the
// file could be written); nullptr: none.
using ProgressObserver = void (*)(const ProgressReport& report, void* context);
void run_progress_observe(ProgressObserver observer, void* context);

// Begins reporting for the image (when the install journal is on, or
// always is asked; else nothing is reported for the whole run).
void run_progress_begin(const ImageFile& image);
// The same for an image read as a stream, of which the header is known.
void run_progress_begin_stream(const ImageHeader& header);
// The erase, write and read-back steps of `job` for `slot` into `out`, its
// device asked for its geometry; `before_ns` is added to the erase (what
// comes before it, such as the marker's store). Returns kJobSteps.
constexpr int kJobSteps = 3;
int progress_job_steps(const UpdateJob& job, int slot, uint64_t before_ns, ProgressStep* out);
// The step that stores the record of `job` for `slot`.
ProgressStep progress_records_step(const UpdateJob& job, int slot);
// The jobs of the plan become the steps, in the order -u runs them; the
// first job's erase is entered.
void run_progress_plan(const UpdatePlan& plan);
// Whether this run reports its progress.
bool run_progress_reporting();
// `steps` become the steps after the verification (a run that orders its
// jobs otherwise).
void run_progress_steps(const ProgressStep* steps, int count);
void run_progress_enter(Phase phase, int slot);
void run_progress_bytes(uint64_t bytes);
// The run's result; reporting ends.
void run_progress_end(int code);

}  // namespace upgrade

#endif  // UPGRADE_PROGRESS_H_
