// upctl install: installs an image as `update -u` does. A file is verified
// whole first and installed by the very run of `update -u`; standard input
// ("-") is read once, in order, and installed as it arrives: nothing that
// could boot the bank written from it, and no held payload, goes in before
// the whole image has verified.
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ctl/commands.h"
#include "ctl/output.h"
#include "ctl/progress_line.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/signed_image.h"
#include "parts/env_journal.h"
#include "parts/security_floor.h"
#include "platform/platform.h"
#include "report/result_message.h"
#include "upgrade/progress.h"
#include "upgrade/stream_install.h"
#include "upgrade/update_outcome.h"
#include "upgrade/upgrade.h"

namespace ctl {

namespace {

// What the run ended with, and where its message came from.
struct Outcome {
  int code = 0;
  char message[kMessageBufferSize] = {};
  uint64_t bytes = 0;  // bytes of the stream read (0 for a file)
};

// The run of `update -u` on a file.
void install_file(const char* path, Outcome* o) {
  ImageFile image;
  image_open_for_run(path, &image);
  SignatureCheck signature;
  memset(&signature, 0, sizeof(signature));
  const int verified = enforce_image_signature(&image, o->message, &signature);
  journal_update_start(image);
  journal_signature(signature, verified, o->message);
  if (verified != 0) {
    o->code = verified;
    log_update_outcome(o->code, o->message);
    return;
  }
  // A signed release older than the security floor is not put back.
  if (signature.valid) {
    const int floor = check_security_floor(image, o->message);
    journal_floor(floor, image.epoch, o->message);
    if (floor != 0) {
      o->code = floor;
      log_update_outcome(o->code, o->message);
      return;
    }
  }
  const int result = check_img_compat(image, o->message);
  journal_gate(result, o->message);
  if (result != 0) {
    o->code = result;
    log_update_outcome(o->code, o->message);
    return;
  }
  o->code = run_update_logged(&image, o->message);
}

// The streamed run's steps after the gate: 0 or the code; `own_message`
// tells whether the code's line is in the message already (a refusal)
// rather than the result table's.
int stream_steps(StreamRun* run, char* message, bool* own_message) {
  remove_previous_log();
  int r = stream_begin(run, message);
  if (r == kHeldPayloadTooLarge) *own_message = true;
  if (r != 0) return r;
  r = stream_payloads(run, message);
  if (run->signature.examined) journal_signature(run->signature, run->signature.code, message);
  if (r != 0) {
    *own_message = run->signature.code != 0 && r == run->signature.code;
    return r;
  }
  // The signature verified: the epoch it covers must reach the floor before
  // anything of the stream is made bootable.
  if (run->enforced) {
    r = check_epoch_floor(run->signature.epoch, message);
    journal_floor(r, run->signature.epoch, message);
    if (r != 0) {
      fputs(message, stderr);
      *own_message = true;
      if (run->plan.planned[kEntryAi] != 0 && entry_has_payload(run->header.entries[kEntryAi])) {
        erase_job_partition_again(run->plan.jobs[kEntryAi]);
      }
      return r;
    }
    format_epoch(run->signature.epoch, run->plan.epoch_text);
  }
  r = stream_write_held(run);
  if (r == 0) r = stream_store_records(run);
  // The product code the gate found goes in with the records.
  if (r == 0) gate_store_deferred();
  if (r == 0) r = stream_switch(run);
  return r;
}

void install_stream(uint64_t hold_limit, uint64_t timeout_seconds, Outcome* o) {
  // A few kilobytes of plan and the key ring: kept off the stack.
  static StreamRun run;
  run.hold_limit = hold_limit;
  run.stream.stall_us = timeout_seconds * 1000000u;
  int r = stream_read_header(&run, o->message);
  journal_stream_start(kStreamName, run.header);
  bool own_message = r != 0;
  if (r != 0) {
    // Read before anything else: the key ring and the header's layout.
    if (r <= kUnsignedImage && r >= kUnsafeInput) {
      run.signature.code = r;
      journal_signature(run.signature, r, o->message);
    }
  } else {
    gate_defer_stores(true);
    r = check_header_compat(run.header, o->message);
    journal_gate(r, o->message);
    own_message = r != 0;
    if (r == 0) {
      printf("Begin update %s \n", kStreamName);
      r = stream_steps(&run, o->message, &own_message);
    }
    gate_defer_stores(false);
  }
  stream_journal_jobs(run);
  o->code = r;
  o->bytes = run.stream.taken;
  if (!own_message) result_message(r, o->message);
  log_update_outcome(r, o->message);
}

// --progress: the run's progress drawn on standard error as upctl watch
// draws it, at every object the run reports.
struct Bar {
  Pace pace;
  bool drawn = false;
};

void draw_bar(const ProgressReport& report, void* context) {
  Bar* bar = static_cast<Bar*>(context);
#if defined(__cpp_exceptions)
  try {
#endif
    bar->pace.now_us = static_cast<uint64_t>(platform::current().wall_clock_seconds()) * 1000000u;
    const std::string line = progress_terminal_line(progress_object(report), &bar->pace);
    fputs(line.c_str(), stderr);
    if (report.ended) fputs("\n", stderr);
    fflush(stderr);
    bar->drawn = true;
#if defined(__cpp_exceptions)
  } catch (...) {
    // A line that cannot be made is not drawn; the run goes on.
  }
#endif
}

std::string trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int run_install(const char* source, bool json, bool progress, uint64_t hold_limit,
                uint64_t timeout_seconds) {
  Output out(json);
  // The run's progress file is written whether or not the journal is on.
  upgrade::run_progress_always(true);
  Bar bar;
  if (progress) upgrade::run_progress_observe(draw_bar, &bar);
  env_load(env_journal_observer());
  const bool streamed = strcmp(source, "-") == 0;
  Outcome o;
  if (streamed) {
    install_stream(hold_limit, timeout_seconds, &o);
  } else {
    install_file(source, &o);
  }
  upgrade::run_progress_observe(nullptr, nullptr);
  fflush(stdout);
  end_signed_run();
  env_release();
  nlohmann::json doc = {{"command", "install"}, {"source", source},
                        {"streamed", streamed}, {"ok", o.code == 0},
                        {"code", o.code},       {"message", trimmed(o.message)}};
  if (streamed) doc["bytes"] = o.bytes;
  char line[400];
  if (o.code == 0) {
    snprintf(line, sizeof(line), "installed %s: %s\n", source, trimmed(o.message).c_str());
  } else {
    snprintf(line, sizeof(line), "install of %s FAILED with %d (0x%x): %s\n", source, o.code,
             static_cast<unsigned>(o.code), trimmed(o.message).c_str());
  }
  if (!out.answer(doc, line)) return 1;
  return o.code == 0 ? 0 : 1;
}

}  // namespace ctl
