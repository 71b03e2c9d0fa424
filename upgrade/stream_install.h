// An install from an image read once, in order, as it arrives (standard
// input), never held whole: the header first, then every payload in file
// order. A payload for the idle bank (and the AI payload) goes to flash as
// it passes, with its CRC-32, the image's digest and the tags of its pieces
// computed on the way, and is read back at its end; the boot loader's
// payload is held in memory. Nothing is recorded, no held payload written
// and nothing switched before the whole image has verified: its CRCs, and
// its signature when keys are installed.
//
// The caller runs the steps in order: stream_read_header, the gate on the
// header, stream_begin (plan, room check, marker, quiescing),
// stream_payloads (every payload and the signature), stream_write_held,
// stream_store_records, the gate's deferred stores, stream_switch. Each
// returns 0 or the run's code; after a failure the run stops.
#ifndef UPGRADE_STREAM_INSTALL_H_
#define UPGRADE_STREAM_INSTALL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "image/image.h"
#include "image/image_proof.h"
#include "image/keys.h"
#include "image/sha256.h"
#include "image/signature.h"
#include "image/signed_image.h"
#include "upgrade/update_plan.h"

constexpr uint64_t kDefaultHoldLimit = 2u << 20;
constexpr uint64_t kDefaultStallSeconds = 60;
// The name of a streamed image in messages and the journal.
constexpr char kStreamName[] = "-";

// The source: standard input through the platform, read once.
struct ImageStream {
  uint64_t stall_us = kDefaultStallSeconds * 1000000u;  // longest wait for bytes
  uint64_t taken = 0;                                   // bytes taken so far
  bool ended = false;                                   // the source has ended
  bool stalled = false;                                 // nothing arrived in stall_us
  bool failed = false;                                  // a read failed
  int error = 0;                                        // its errno
  // Every byte taken passes through `tail`, the last kTrailerSize bytes,
  // before it reaches the digest: a signed image's trailer is never digested
  // as payload.
  Sha256 digest;
  unsigned char tail[kTrailerSize];
  size_t tail_length = 0;
};

// What a streamed job did.
struct StreamJob {
  bool attempted = false;  // its writer started
  bool written = false;    // written and read back
  int code = 0;            // the job's own result code
  JobReport report = {};
};

struct StreamRun {
  ImageStream stream;
  uint64_t hold_limit = kDefaultHoldLimit;
  ImageHeader header = {};
  UpdatePlan plan = {};
  // The installed keys (none: nothing enforced), loaded by
  // stream_read_header, count first. Left without an initializer: a ring of
  // every slot is hundreds of KiB that zeroing would make resident, and a
  // run (kept in static storage) starts zeroed anyway.
  KeyRing ring;
  bool enforced = false;
  SignatureCheck signature = {};
  ImageProof proof;
  PayloadCheck checks[kImageEntryCount] = {};
  StreamJob jobs[kImageEntryCount];
  // The boot loader's payloads, held until the image has verified.
  std::unique_ptr<unsigned char[]> held[kImageEntryCount];
  size_t held_length[kImageEntryCount] = {};
  uint64_t size = 0;  // the image's bytes, once the stream ended
};

// Starts the run: the key ring (kBadKey with its line in `message` when it
// is unusable), then the header's bytes. 0; -1 when the header did not
// arrive whole (its line in `message`); kUnsafeInput under enforcement (as
// after a verified signature); -1 for payloads that lie inside the header,
// overlap or do not follow each other in the entries' order, and -2 for an
// entry with a CRC and no payload, both before anything is written.
int stream_read_header(StreamRun* run, char* message);

// Plans the jobs for the header on the running bank, refuses held payloads
// over the limit (kHeldPayloadTooLarge, its line in `message`), checks the
// environment's room and stores the marker, and quiesces the system.
int stream_begin(StreamRun* run, char* message);

// Reads the rest of the stream: each payload in file order written,
// verified, held or read past; then the signature (its refusal in
// `message`). -2 when a payload's CRC-32 fails, the stream ends early,
// stalls or cannot be read; the writer's and read-back's composite codes.
// When the image does not verify, a written AI partition is erased again.
int stream_payloads(StreamRun* run, char* message);

// The held jobs (the boot loader), written and read back.
int stream_write_held(StreamRun* run);
// Every job's record with its marker step, in the jobs' order.
int stream_store_records(StreamRun* run);
// The final switch (18 when it cannot be stored).
int stream_switch(StreamRun* run);
// The install journal's job steps: the streamed jobs in file order, the held
// jobs last.
void stream_journal_jobs(const StreamRun& run);

#endif  // UPGRADE_STREAM_INSTALL_H_
