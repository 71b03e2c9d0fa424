// The streamed install: one pass over the image as it arrives, the idle
// bank's payloads written as they pass, everything that could boot them
// (their records, the marker's end, the switch) and the boot loader's
// payload written only once the whole image has verified.
#include "upgrade/stream_install.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <nlohmann/json.hpp>

#include "image/image.h"
#include "image/image_proof.h"
#include "image/sha256.h"
#include "parts/security_floor.h"
#include "platform/platform.h"
#include "report/journal.h"
#include "upgrade/payload_walk.h"
#include "upgrade/progress.h"
#include "upgrade/update_plan.h"
#include "upgrade/upgrade.h"

namespace {

// The longest single wait for input: the stall is counted in such waits.
constexpr uint64_t kWaitSliceUs = 100 * 1000;
constexpr size_t kPassChunk = 64 * 1024;
// The progress step of the stream's end (its signature): after every slot.
constexpr int kStreamEndStep = kImageEntryCount;

unsigned char g_chunk[kPassChunk];

bool held_slot(int slot) { return slot == kEntryBld || slot == kEntryBld2; }
bool streamed_slot(int slot) { return slot == kEntryKer || slot == kEntryFs || slot == kEntryAi; }

// Passes `length` bytes just taken through the tail: what falls out of it
// goes to the digest.
void keep_tail(ImageStream* s, const unsigned char* data, size_t length) {
  if (length >= kTrailerSize) {
    sha256_update(&s->digest, s->tail, s->tail_length);
    sha256_update(&s->digest, data, length - kTrailerSize);
    memcpy(s->tail, data + length - kTrailerSize, kTrailerSize);
    s->tail_length = kTrailerSize;
    return;
  }
  const size_t total = s->tail_length + length;
  if (total > kTrailerSize) {
    const size_t out = total - kTrailerSize;
    sha256_update(&s->digest, s->tail, out);
    memmove(s->tail, s->tail + out, s->tail_length - out);
    s->tail_length -= out;
  }
  memcpy(s->tail + s->tail_length, data, length);
  s->tail_length += length;
}

// Takes up to `length` bytes of the stream into `out`, waiting for them:
// the bytes taken (fewer only when the source ended, stalled or failed).
size_t stream_take(ImageStream* s, unsigned char* out, size_t length) {
  platform::Platform& os = platform::current();
  size_t got = 0;
  uint64_t idle = 0;
  while (got < length && !s->ended && !s->stalled && !s->failed) {
    const uint64_t wait = s->stall_us - idle < kWaitSliceUs ? s->stall_us - idle : kWaitSliceUs;
    const ssize_t n = os.read_input(out + got, length - got, wait);
    if (n > 0) {
      got += static_cast<size_t>(n);
      idle = 0;
    } else if (n == 0) {
      s->ended = true;
    } else if (errno == EAGAIN) {
      idle += wait;
      if (idle >= s->stall_us) s->stalled = true;
    } else if (errno != EINTR) {
      s->failed = true;
      s->error = errno;
    }
  }
  if (got > 0) keep_tail(s, out, got);
  s->taken += got;
  return got;
}

// Takes and drops bytes up to file offset `offset`: false when the stream
// did not reach it.
bool stream_skip_to(ImageStream* s, uint64_t offset) {
  while (s->taken < offset) {
    const uint64_t left = offset - s->taken;
    const size_t want = left < kPassChunk ? static_cast<size_t>(left) : kPassChunk;
    if (stream_take(s, g_chunk, want) != want) return false;
  }
  return true;
}

// Reads the stream to its end.
void stream_drain(ImageStream* s) {
  while (!s->ended && !s->stalled && !s->failed) stream_take(s, g_chunk, kPassChunk);
}

bool stream_broken(const ImageStream& s) { return s.stalled || s.failed; }

// A payload taken from the stream, recorded as it passes.
class StreamPayload final : public upgrade::PayloadReader {
 public:
  StreamPayload(ImageStream* stream, PieceRecorder* recorder)
      : stream_(stream), recorder_(recorder) {}
  ssize_t read(unsigned char* out, size_t length) override {
    const size_t got = stream_take(stream_, out, length);
    recorder_feed(recorder_, out, got);
    if (got == 0 && stream_broken(*stream_)) return -1;
    return static_cast<ssize_t>(got);
  }

 private:
  ImageStream* stream_;
  PieceRecorder* recorder_;
};

// The payload of `slot` read past (or into `keep`), recorded: false when the
// stream ended before its end.
bool take_payload(StreamRun* run, int slot, PieceRecorder* recorder, unsigned char* keep) {
  const ImageEntry& e = run->header.entries[slot];
  for (uint32_t done = 0; done < e.size;) {
    const uint32_t left = e.size - done;
    const size_t want = left < kPassChunk ? left : kPassChunk;
    unsigned char* into = keep != nullptr ? keep + done : g_chunk;
    const size_t got = stream_take(&run->stream, into, want);
    recorder_feed(recorder, into, got);
    if (got != want) return false;
    done += static_cast<uint32_t>(want);
    upgrade::run_progress_bytes(done);
  }
  return true;
}

// The lines the verification prints for a payload it checks.
void print_entry(const ImageEntry& e, const char* name) {
  printf("%s: \n", name);
  printf("offset  = 0x%08X\n", static_cast<unsigned>(e.offset));
  printf("size    = 0x%08X (%d K)\n", static_cast<unsigned>(e.size),
         static_cast<int>(e.size / 1024));
  printf("crc32   = 0x%08X\n", static_cast<unsigned>(e.crc32));
}

int short_image() {
  fputs("Verify update firmware faild!\n", stderr);
  return kVerifyFailed;
}

// Keeps what was found for a named payload, and journals it as -u does.
int note_crc(StreamRun* run, int slot, bool complete) {
  const ImageEntry& e = run->header.entries[slot];
  const PayloadProof& p = run->proof.payloads[slot];
  PayloadCheck& c = run->checks[slot];
  c.checked = true;
  entry_name(e, c.name);
  c.ok = complete && p.crc == e.crc32;
  c.computed = p.crc;
  c.erased_unit = p.erased_unit;
  if (journal_enabled()) journal_step("crc", {{"slot", slot}, {"name", c.name}, {"ok", c.ok}});
  if (!complete) return short_image();
  if (!c.ok) {
    fprintf(stderr, "check_img_crc %s failed\n", c.name);
    return short_image();
  }
  return 0;
}

// Writes `source` into the job of `slot` and reads it back: 0, or the job's
// code (kept in its StreamJob).
int write_job(StreamRun* run, int slot, upgrade::PayloadSource* source) {
  UpdateJob* job = &run->plan.jobs[slot];
  StreamJob& sj = run->jobs[slot];
  sj.attempted = true;
  clean_memory();
  upgrade::run_progress_enter(upgrade::Phase::kErase, slot);
  int r = nand_flash_write_source(source, slot, job, &sj.report);
  if (r != 0) {
    sj.code = composite_job_code(writer_failure(r), slot);
    return sj.code;
  }
  clean_memory();
  upgrade::run_progress_enter(upgrade::Phase::kReadBack, slot);
  r = nand_read_back(job, run->header.entries[slot].crc32, &sj.report);
  if (r != 0) {
    sj.code = composite_job_code(r, slot);
    return sj.code;
  }
  sj.written = true;
  return 0;
}

// One payload in file order.
int stream_one(StreamRun* run, int slot) {
  const ImageEntry& e = run->header.entries[slot];
  const bool named = entry_defined(e);
  PieceRecorder recorder;
  recorder_start(&recorder, &run->proof, slot, e);
  if (named) {
    char name[kImageNameSize + 1];
    entry_name(e, name);
    print_entry(e, name);
  }
  const bool planned = run->plan.planned[slot] != 0;
  if (planned && streamed_slot(slot)) {
    UpdateJob* job = &run->plan.jobs[slot];
    StreamJob& sj = run->jobs[slot];
    sj.attempted = true;
    StreamPayload reader(&run->stream, &recorder);
    upgrade::PayloadSource source;
    source.reader = &reader;
    clean_memory();
    upgrade::run_progress_enter(upgrade::Phase::kErase, slot);
    int r = nand_flash_write_source(&source, slot, job, &sj.report);
    // The rest of a payload the writer did not take (it stopped early) is
    // read past: the next part of the image follows it.
    const bool reached = stream_skip_to(&run->stream, static_cast<uint64_t>(e.offset) + e.size);
    recorder_finish(&recorder);
    if (!reached) {
      // A source that ended, stalled or failed is a short image, whatever
      // the writer made of it.
      sj.code = note_crc(run, slot, false);
      return sj.code;
    }
    if (r != 0) {
      sj.code = composite_job_code(writer_failure(r), slot);
      return sj.code;
    }
    const int verified = note_crc(run, slot, true);
    if (verified != 0) {
      sj.code = verified;
      return verified;
    }
    clean_memory();
    upgrade::run_progress_enter(upgrade::Phase::kReadBack, slot);
    r = nand_read_back(job, e.crc32, &sj.report);
    if (r != 0) {
      sj.code = composite_job_code(r, slot);
      return sj.code;
    }
    sj.written = true;
    return 0;
  }
  unsigned char* keep = nullptr;
  if (planned && held_slot(slot)) {
    run->held[slot].reset(new (std::nothrow) unsigned char[e.size]);
    if (run->held[slot] == nullptr) {
      fputs("File I/O error on input file.\n", stderr);
      return composite_job_code(writer_failure(kInputReadFailed), slot);
    }
    keep = run->held[slot].get();
  }
  upgrade::run_progress_enter(upgrade::Phase::kVerify, slot);
  const bool complete = take_payload(run, slot, &recorder, keep);
  recorder_finish(&recorder);
  if (keep != nullptr) run->held_length[slot] = complete ? e.size : 0;
  // An entry without a name is read, not verified (as -u does).
  if (!named) return complete ? 0 : short_image();
  return note_crc(run, slot, complete);
}

// The payload slots in file order.
int payload_order(const ImageHeader& header, int order[kImageEntryCount]) {
  int count = 0;
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    if (entry_has_payload(header.entries[slot])) order[count++] = slot;
  }
  return count;
}

// The run's steps in the order the stream takes them: the AI partition
// erased without a payload, then each payload in file order (written, or
// read past and verified), the end of the stream with its signature, the
// held jobs, every record, and the switch.
void stream_progress_plan(const StreamRun& run) {
  if (!upgrade::run_progress_reporting()) return;
  static upgrade::ProgressStep steps[upgrade::kMaxProgressSteps];
  const UpdatePlan& plan = run.plan;
  int count = 0;
  // The marker's store and the quiescing come before the first erase.
  uint64_t before = upgrade::kStoreNs;
  if (plan.planned[kEntryAi] != 0 && plan.ai_erased_without_payload) {
    count += upgrade::progress_job_steps(plan.jobs[kEntryAi], kEntryAi, before, steps + count);
    before = 0;
  }
  int order[kImageEntryCount];
  const int payloads = payload_order(run.header, order);
  for (int i = 0; i < payloads; ++i) {
    const int slot = order[i];
    if (plan.planned[slot] != 0 && streamed_slot(slot)) {
      count += upgrade::progress_job_steps(plan.jobs[slot], slot, before, steps + count);
      before = 0;
      continue;
    }
    const uint64_t size = run.header.entries[slot].size;
    steps[count++] = upgrade::progress_step(upgrade::Phase::kVerify, slot, nullptr, size,
                                            size * upgrade::kVerifyNsPerByte + before);
    before = 0;
  }
  steps[count++] = upgrade::progress_step(upgrade::Phase::kVerify, kStreamEndStep, nullptr, 0,
                                          kTrailerSize * upgrade::kVerifyNsPerByte);
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    if (plan.planned[slot] != 0 && held_slot(slot))
      count += upgrade::progress_job_steps(plan.jobs[slot], slot, 0, steps + count);
  }
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (plan.planned[slot] != 0)
      steps[count++] = upgrade::progress_records_step(plan.jobs[slot], slot);
  }
  steps[count++] =
      upgrade::progress_step(upgrade::Phase::kSwitch, 0, nullptr, 0, upgrade::kStoreNs);
  upgrade::run_progress_steps(steps, count);
}

void journal_job(const StreamRun& run, int slot) {
  journal_update_job(slot, run.plan.jobs[slot], run.jobs[slot].report,
                     run.header.entries[slot].crc32, run.jobs[slot].code);
}

}  // namespace

int stream_read_header(StreamRun* run, char* message) {
  message[0] = '\0';
  const int ring = load_key_ring(&run->ring, message);
  if (ring != 0) return ring;
  run->enforced = run->ring.count > 0;
  run->signature.enforced = run->enforced;
  run->signature.key_count = run->ring.count;
  ImageStream* s = &run->stream;
  sha256_init(&s->digest);
  unsigned char raw[kImageHeaderSize];
  if (stream_take(s, raw, sizeof(raw)) != sizeof(raw)) {
    snprintf(message, kMessageBufferSize, "%s\n", "read output imager");
    fprintf(stderr, "%s: the image ended before its header\n", message);
    return -1;
  }
  decode_image_header(raw, &run->header);
  if (run->enforced) {
    const int r = start_enforced_rules(message);
    if (r != 0) return r;
  }
  uint64_t end = kImageHeaderSize;
  char name[kImageNameSize + 1];
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = run->header.entries[slot];
    if (!entry_has_payload(e)) {
      if (e.crc32 != 0) {
        // A CRC promises a payload, as the verification of -u holds.
        entry_name(e, name);
        fprintf(stderr, "check_img_crc %s failed\n", name);
        snprintf(message, kMessageBufferSize, "%s", "Verify update firmware faild!\n");
        return short_image();
      }
      continue;
    }
    if (e.offset < end) {
      snprintf(message, kMessageBufferSize,
               "Entry %d lies inside the header or before an earlier payload: "
               "the image cannot be read as a stream\n",
               slot);
      fputs(message, stderr);
      return -1;
    }
    end = static_cast<uint64_t>(e.offset) + e.size;
  }
  return proof_begin(&run->proof, run->enforced) == 0 ? 0 : -1;
}

int stream_begin(StreamRun* run, char* message) {
  UpdatePlan* plan = &run->plan;
  plan->header = run->header;
  int r = plan_update(get_running_bank(), plan);
  if (r != 0) return r;
  stream_progress_plan(*run);
  // Under enforcement the bank's epoch goes in with the switch; it is known
  // only at the stream's end, so the room check counts the widest one.
  plan->keeps_epoch = run->enforced;
  plan->epoch_text[0] = '\0';
  if (run->enforced) format_epoch(UINT32_MAX, plan->epoch_text);
  uint64_t held = 0;
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    if (plan->planned[slot] != 0 && held_slot(slot)) held += plan->jobs[slot].size;
  }
  if (held > run->hold_limit) {
    snprintf(message, kMessageBufferSize,
             "The boot loader's payload of %llu bytes is over the hold limit of %llu bytes; "
             "nothing written\n",
             static_cast<unsigned long long>(held),
             static_cast<unsigned long long>(run->hold_limit));
    fputs(message, stderr);
    return kHeldPayloadTooLarge;
  }
  r = begin_marked_write(plan);
  if (r != 0) return r;
  const int quiesced = umount_ai_partition();
  if (journal_enabled()) journal_step("quiesce", {{"code", quiesced}});
  // The AI partition rewritten without a payload: its erase (and read-back
  // of nothing) is the AI rule's state, written before the stream.
  if (plan->planned[kEntryAi] != 0 && plan->ai_erased_without_payload) {
    upgrade::PayloadSource none;
    return write_job(run, kEntryAi, &none);
  }
  return 0;
}

int stream_payloads(StreamRun* run, char* message) {
  int order[kImageEntryCount];
  const int count = payload_order(run->header, order);
  int r = 0;
  for (int i = 0; i < count && r == 0; ++i) {
    const int slot = order[i];
    if (!stream_skip_to(&run->stream, run->header.entries[slot].offset)) {
      r = short_image();
      break;
    }
    r = stream_one(run, slot);
  }
  if (r == 0) {
    upgrade::run_progress_enter(upgrade::Phase::kVerify, kStreamEndStep);
    stream_drain(&run->stream);
    if (stream_broken(run->stream)) r = short_image();
  }
  ImageStream* s = &run->stream;
  run->size = s->taken;
  if (r == 0 && run->enforced) {
    // The signature covers every byte before it: the trailer's first
    // kTrailerSignedSize bytes are the last it takes.
    unsigned char digest[kDigestSize];
    if (s->tail_length == kTrailerSize) sha256_update(&s->digest, s->tail, kTrailerSignedSize);
    sha256_final(&s->digest, digest);
    r = verify_streamed_signature(run->ring, run->header, run->size, s->tail, digest, kStreamName,
                                  &run->signature, message);
    if (r != 0) fputs(message, stderr);
  }
  if (r != 0 && run->plan.planned[kEntryAi] != 0 &&
      entry_has_payload(run->header.entries[kEntryAi]) && run->jobs[kEntryAi].attempted) {
    // The AI partition never keeps bytes of an image that did not verify.
    erase_job_partition_again(run->plan.jobs[kEntryAi]);
  }
  return r;
}

int stream_write_held(StreamRun* run) {
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    if (run->plan.planned[slot] == 0 || !held_slot(slot)) continue;
    upgrade::PayloadSource source;
    source.held = std::move(run->held[slot]);
    source.held_length = run->held_length[slot];
    const int r = write_job(run, slot, &source);
    if (r != 0) return r;
  }
  return 0;
}

int stream_store_records(StreamRun* run) {
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (run->plan.planned[slot] == 0) continue;
    StreamJob& sj = run->jobs[slot];
    upgrade::run_progress_enter(upgrade::Phase::kRecords, slot);
    const int r = store_job_record(&run->plan.jobs[slot], &run->plan.table,
                                   marker_after_job(run->plan, slot));
    sj.report.record_stored = r == 0;
    if (r != 0) {
      sj.code = composite_job_code(r, slot);
      return sj.code;
    }
  }
  return 0;
}

int stream_switch(StreamRun* run) {
  upgrade::run_progress_enter(upgrade::Phase::kSwitch, 0);
  if (store_final_switch(&run->plan) < 0) {
    fputs("set boot args  faild!\n", stderr);
    return kBootSettingsStoreFailed;
  }
  printf("\n\n end UPFW_run_update \n\n");
  return 0;
}

void stream_journal_jobs(const StreamRun& run) {
  if (!journal_enabled()) return;
  int order[kImageEntryCount];
  const int count = payload_order(run.header, order);
  // The AI partition erased without a payload comes first, as it was.
  if (run.jobs[kEntryAi].attempted && !entry_has_payload(run.header.entries[kEntryAi]))
    journal_job(run, kEntryAi);
  for (int i = 0; i < count; ++i) {
    if (streamed_slot(order[i]) && run.jobs[order[i]].attempted) journal_job(run, order[i]);
  }
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    if (held_slot(slot) && run.jobs[slot].attempted) journal_job(run, slot);
  }
}
