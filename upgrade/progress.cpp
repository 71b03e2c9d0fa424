#include "upgrade/progress.h"

#include <fcntl.h>
#include <string.h>

#include "common/nand_timing.h"
#include "common/text.h"
#include "image/image_file.h"
#include "platform/fd.h"
#include "report/journal.h"
#include "report/progress_file.h"
#include "upgrade/update_plan.h"

namespace upgrade {

namespace {

uint64_t pages_of(uint64_t bytes, const platform::MtdInfo& info) {
  const uint64_t page = info.writesize != 0 ? info.writesize : kAssumedGeometry.writesize;
  return (bytes + page - 1) / page;
}

uint64_t transfer_ns(const platform::MtdInfo& info) {
  return (static_cast<uint64_t>(info.writesize) + info.oobsize) * nand_timing::kBusNsPerByte;
}

// The share of 100 the steps done so far give, below 100 until the end.
void recompute(Progress* p) {
  if (p->total_ns == 0 || p->count == 0) return;
  const ProgressStep& s = p->steps[p->current];
  uint64_t partial = 0;
  if (s.bytes != 0) {
    const uint64_t done = p->step_done < s.bytes ? p->step_done : s.bytes;
    partial = static_cast<uint64_t>(static_cast<double>(s.weight_ns) * static_cast<double>(done) /
                                    static_cast<double>(s.bytes));
  }
  const double share =
      static_cast<double>(p->base_done + partial) / static_cast<double>(p->total_ns);
  int percent = p->floor_percent + static_cast<int>(share * (100 - p->floor_percent));
  if (percent > 99) percent = 99;
  if (percent > p->percent) p->percent = percent;
}

uint64_t weight_before(const Progress& p, int index) {
  uint64_t sum = 0;
  for (int i = 0; i < index; ++i) sum += p.steps[i].weight_ns;
  return sum;
}

}  // namespace

ProgressStep progress_step(Phase phase, int slot, const char* partition, uint64_t bytes,
                           uint64_t weight_ns) {
  ProgressStep s = {};
  s.phase = phase;
  s.slot = slot;
  copy_text(s.partition, sizeof(s.partition), partition != nullptr ? partition : "");
  s.bytes = bytes;
  s.weight_ns = weight_ns;
  return s;
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::kVerify:
      return "verify";
    case Phase::kErase:
      return "erase";
    case Phase::kWrite:
      return "write";
    case Phase::kReadBack:
      return "read-back";
    case Phase::kRecords:
      return "records";
    case Phase::kSwitch:
      return "switch";
  }
  return "";
}

uint64_t erase_ns(const platform::MtdInfo& info) {
  const uint64_t block = info.erasesize != 0 ? info.erasesize : kAssumedGeometry.erasesize;
  return (info.size + block - 1) / block * nand_timing::kBlockEraseNs;
}

uint64_t write_ns(uint64_t bytes, const platform::MtdInfo& info) {
  return pages_of(bytes, info) * (nand_timing::kPageProgramNs + transfer_ns(info));
}

uint64_t read_back_ns(uint64_t bytes, const platform::MtdInfo& info) {
  return pages_of(bytes, info) * (nand_timing::kPageReadNs + transfer_ns(info));
}

void progress_start(Progress* p, uint64_t image_bytes, uint64_t payload_bytes) {
  *p = Progress{};
  platform::MtdInfo assumed = kAssumedGeometry;
  assumed.size = static_cast<uint32_t>(payload_bytes);
  const uint64_t device = erase_ns(assumed) + write_ns(payload_bytes, assumed) +
                          read_back_ns(payload_bytes, assumed) + 2 * kStoreNs;
  p->steps[0] =
      progress_step(Phase::kVerify, 0, nullptr, image_bytes, image_bytes * kVerifyNsPerByte);
  // What the plan will name, weighed before it is known.
  p->steps[1] = progress_step(Phase::kErase, 0, nullptr, 0, device);
  p->count = 2;
  p->total_ns = p->steps[0].weight_ns + device;
}

void progress_set_steps(Progress* p, const ProgressStep* steps, int count) {
  if (count > kMaxProgressSteps) count = kMaxProgressSteps;
  // The steps done before the plan keep their share.
  p->base_done = weight_before(*p, p->current + 1);
  p->step_done = 0;
  recompute(p);
  p->floor_percent = p->percent;
  memcpy(p->steps, steps, sizeof(ProgressStep) * static_cast<size_t>(count));
  p->count = count;
  p->current = 0;
  p->base_done = 0;
  p->total_ns = weight_before(*p, count);
  recompute(p);
}

bool progress_enter(Progress* p, Phase phase, int slot) {
  if (p->count == 0) return false;
  if (slot < 0) slot = p->steps[p->current].slot;
  for (int i = p->current; i < p->count; ++i) {
    if (p->steps[i].phase != phase || p->steps[i].slot != slot) continue;
    p->current = i;
    p->base_done = weight_before(*p, i);
    p->step_done = 0;
    recompute(p);
    return true;
  }
  return false;
}

void progress_bytes(Progress* p, uint64_t bytes) {
  if (bytes <= p->step_done) return;
  p->step_done = bytes;
  recompute(p);
}

void progress_finish(Progress* p, int code) {
  p->ended = true;
  p->code = code;
  if (code != 0) return;
  for (int i = p->count - 1; i >= 0; --i) {
    if (p->steps[i].phase == Phase::kSwitch) {
      p->current = i;
      break;
    }
  }
  p->step_done = p->steps[p->current].bytes;
  p->percent = 100;
}

// --- The run's own progress ---

namespace {

struct RunProgress {
  bool on = false;
  Progress model;
  int written_step = -1;  // the step and the percentage of the last write
  int written_percent = -1;
};
RunProgress g_run;
// What the program asked for, kept across runs.
bool g_always = false;
ProgressObserver g_observer = nullptr;
void* g_observer_context = nullptr;

void report(bool force) {
  RunProgress& r = g_run;
  const Progress& p = r.model;
  if (!force && p.current == r.written_step && p.percent <= r.written_percent) return;
  const ProgressStep& s = p.steps[p.current];
  ProgressReport out = {};
  out.phase = phase_name(s.phase);
  out.percent = p.percent;
  out.bytes = p.step_done < s.bytes ? p.step_done : s.bytes;
  out.total = s.bytes;
  out.partition = s.partition[0] != '\0' ? s.partition : nullptr;
  out.ended = p.ended;
  out.code = p.code;
  progress_file_write(out);
  if (g_observer != nullptr) g_observer(out, g_observer_context);
  r.written_step = p.current;
  r.written_percent = p.percent;
}

// The geometry of the device at `path`, or the assumed one when it cannot
// be asked.
platform::MtdInfo geometry_of(const char* path) {
  platform::Platform& os = platform::current();
  platform::MtdInfo info = kAssumedGeometry;
  platform::UniqueFd fd(os.open(path, O_RDONLY | O_CLOEXEC, 0));
  platform::MtdInfo asked = {};
  if (fd.valid() && os.mtd_get_info(fd.get(), &asked) == 0 && asked.writesize != 0 &&
      asked.erasesize != 0) {
    info = asked;
  }
  return info;
}

// Starts a run's reporting when it is asked for: false when not.
bool start_reporting() {
  g_run = RunProgress{};
  if (!journal_enabled()) {
    if (!g_always) return false;
    journal_draw_run_id();
  }
  g_run.on = true;
  return true;
}

uint64_t payload_bytes(const ImageHeader& header) {
  uint64_t payloads = 0;
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (slot != kEntryTool) payloads += header.entries[slot].size;
  }
  return payloads;
}

}  // namespace

void run_progress_always(bool on) { g_always = on; }

void run_progress_observe(ProgressObserver observer, void* context) {
  g_observer = observer;
  g_observer_context = context;
}

void run_progress_begin(const ImageFile& image) {
  if (!start_reporting()) return;
  const uint64_t payloads = image.header_complete() ? payload_bytes(image.header) : 0;
  progress_start(&g_run.model, image.size(), payloads);
  report(true);
}

void run_progress_begin_stream(const ImageHeader& header) {
  if (!start_reporting()) return;
  // The stream is verified as it is written: the steps before the plan are
  // the header's alone.
  progress_start(&g_run.model, kImageHeaderSize, payload_bytes(header));
  report(true);
}

int progress_job_steps(const UpdateJob& job, int slot, uint64_t before_ns, ProgressStep* out) {
  const platform::MtdInfo info = geometry_of(job.device_path);
  char name[sizeof(job.part_name) + 1];
  copy_field(name, job.part_name, sizeof(job.part_name));
  out[0] = progress_step(Phase::kErase, slot, name, info.size, erase_ns(info) + before_ns);
  out[1] = progress_step(Phase::kWrite, slot, name, job.size, write_ns(job.size, info));
  out[2] = progress_step(Phase::kReadBack, slot, name, job.size, read_back_ns(job.size, info));
  return kJobSteps;
}

ProgressStep progress_records_step(const UpdateJob& job, int slot) {
  char name[sizeof(job.part_name) + 1];
  copy_field(name, job.part_name, sizeof(job.part_name));
  return progress_step(Phase::kRecords, slot, name, 0, kStoreNs);
}

void run_progress_plan(const UpdatePlan& plan) {
  if (!g_run.on) return;
  static ProgressStep steps[kMaxProgressSteps];
  int count = 0;
  // The marker's store and the quiescing come before the first erase.
  uint64_t before = kStoreNs;
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (plan.planned[slot] == 0) continue;
    count += progress_job_steps(plan.jobs[slot], slot, before, steps + count);
    before = 0;
    steps[count++] = progress_records_step(plan.jobs[slot], slot);
  }
  steps[count++] = progress_step(Phase::kSwitch, 0, nullptr, 0, kStoreNs);
  run_progress_steps(steps, count);
}

bool run_progress_reporting() { return g_run.on; }

void run_progress_steps(const ProgressStep* steps, int count) {
  if (!g_run.on) return;
  progress_set_steps(&g_run.model, steps, count);
  report(false);
}

void run_progress_enter(Phase phase, int slot) {
  if (!g_run.on) return;
  if (progress_enter(&g_run.model, phase, slot)) report(false);
}

void run_progress_bytes(uint64_t bytes) {
  if (!g_run.on) return;
  progress_bytes(&g_run.model, bytes);
  report(false);
}

void run_progress_end(int code) {
  if (!g_run.on) return;
  progress_finish(&g_run.model, code);
  report(true);
  g_run.on = false;
}

}  // namespace upgrade
