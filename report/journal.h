// The install journal: a record of each install run, one JSON object per
// line, kept on the NAND file system for the operator.
//
// The journal is on when its file exists (the operator's companion creates
// it with journal_enable); a run never creates it. Each line is written with
// a single write() on a descriptor opened with O_DSYNC when its step ends, so
// a power cut leaves every finished step and at most one partial last line,
// which every reader skips. The journal keeps the last kJournalKeptRuns runs.
// Nothing the journal does shows in the run: a failure turns it off for the
// rest of the process without a word, no function throws, and errno is left
// as it was.
//
// Schema 2. Every line is an object with "step"; a run is the lines from a
// "start" to the next "start". Offsets, sizes and byte counts are numbers,
// CRCs are numbers (the 32-bit value), codes are the run's result codes.
// Every line also has "time", when it was written (ISO 8601 UTC,
// "2024-01-01T00:00:00Z"), and "run", the run's id (16 hex digits, random,
// the same on every line of the run). A packed "version" or "date" number
// has its text beside it ("version_text" "45.7.0.90", "date_text"
// "2024/1/1"); a "message" never ends in a newline.
//   start    {"schema": 2, "image": path, "image_size": bytes,
//             "entries": [{"slot", "name", "offset", "size", "version",
//                          "version_text", "date", "date_text", "crc"}, ...]}
//   signature {"code", "message", "key_id"}      with keys installed; key_id
//                                                the image's (16 hex digits,
//                                                as format_hex writes it),
//                                                where the caller passes it
//   gate     {"code", "message"}                 the gate's result
//   crc      {"slot", "name", "ok": bool}        one payload's CRC check
//   quiesce  {"code"}                            stopping what uses the flash
//   job      {"slot", "partition", "device", "planned_bytes", "pages_programmed",
//             "pages_left_erased" (all-0xFF pages not programmed),
//             "bad_blocks": [offset, ...], "readback_crc", "expected_crc",
//             "record_stored": bool, "code"}     one payload written
//   env_store {"variables", "copy_before", "copy", "flag_before", "flag_after",
//             "settled" (a failed write whose copy the boot loader takes
//             holds the new environment: done), "result"}
//                                                one environment store
//   result   {"code", "message"}                 the run's end; always last
// A run without "result" was cut short. Lines of schema 1 (without "time"
// and "run") are read as they are. A line nested deeper than
// kJournalMaxDepth arrays and objects is skipped unparsed.
#ifndef REPORT_JOURNAL_H_
#define REPORT_JOURNAL_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

// Where the journal lives (a system path, served by the platform), and the
// file a rotation writes before renaming it over the journal.
constexpr const char* kJournalPath = "/mnt/nand/upfw-journal.jsonl";
constexpr const char* kJournalRotationPath = "/mnt/nand/upfw-journal.jsonl.new";
constexpr int kJournalKeptRuns = 8;
constexpr int kJournalSchema = 2;
constexpr int kJournalMaxDepth = 64;

// --- Writing (the install run) ---

// Starts a run's record when the journal exists: keeps the last
// kJournalKeptRuns - 1 runs (rewriting the file when it holds more, or more
// than 1 MiB, without partial and unparseable lines), then appends
// {"step": "start", "schema": 2} with `start_fields` (an object) merged in.
// A link or a file of more than one link at the path is not written
// through: it is replaced by a new, empty journal (mode 0644). Returns true
// when the journal is on for this process; false when there is no journal
// (touching nothing), a directory is there, or it cannot be rewritten or
// written.
bool journal_begin_run(const nlohmann::json& start_fields);

// True between a successful journal_begin_run and journal_end_run or the
// first failure.
bool journal_enabled();

// Appends {"step": step} with `fields` (an object) merged in, as one line;
// nothing when the journal is off. Text that is not valid UTF-8 is written
// with replacement characters.
void journal_step(const char* step, const nlohmann::json& fields);

// Ends the run's record (closes the journal).
void journal_end_run();

// The id of the run last begun ("" before any): its 16 hex digits, kept
// after the run's record has ended.
const char* journal_run_id();
// Draws a new run id for a run the journal does not record (its progress
// file still names the run).
void journal_draw_run_id();

// --- Reading and switching on (the operator's companion) ---

struct JournalRun {
  std::vector<nlohmann::json> steps;  // in order, the first is "start"
  bool finished = false;              // has a "result" step
};

// Reads the journal's runs, oldest first, skipping partial or unparseable
// lines and lines before the first "start". Returns 0, or -1 with a line of
// error text; errno is ENOENT when the journal does not exist (it is not
// enabled).
int journal_read(std::vector<JournalRun>* runs, std::string* error);

// Creates the empty journal (mode 0644) without following a link. An
// existing journal (a regular file of one link) is left as it is and is
// success; a link or a file of more than one link there is replaced by the
// new journal. Returns 0, or -1 with a line of error text.
int journal_enable(std::string* error);

#endif  // REPORT_JOURNAL_H_
