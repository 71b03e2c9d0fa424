#include "report/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "common/packed.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/written_file.h"

namespace {

using nlohmann::json;

constexpr size_t kKeptRuns = kJournalKeptRuns;
// The most of the journal read in: a longer file (never written so by the
// run) is read from its last bytes, and rewritten at the next run's start.
constexpr size_t kMaxJournalBytes = 1 << 20;
// open_journal's result for something at the path that is not a file.
constexpr int kNotRegularFile = -1;

// The open journal while it is on. It belongs to the platform installed when
// the run began; journal_end_run (or the process's exit) closes it.
int g_journal_fd = -1;
// The id of the run being journaled: 16 hex digits.
char g_run_id[17] = "";

// Runs `body`; false when it threw. Builds without exceptions (the camera's)
// have nothing to catch: the JSON calls below are chosen not to throw (parse
// without exceptions, dump with replacement, lookups by find), so only
// running out of memory could, as anywhere in the program.
template <class Body>
bool without_throwing(Body&& body) {
#if defined(__cpp_exceptions)
  try {
    body();
  } catch (...) {
    return false;
  }
#else
  body();
#endif
  return true;
}

void close_journal() {
  platform::UniqueFd closing(g_journal_fd);
  g_journal_fd = -1;
}

// Opens the journal without following a link or blocking and checks that it
// is a regular file. Returns 0, or the errno value (kNotRegularFile for
// something else at the path).
int open_journal(int flags, platform::UniqueFd* out) {
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(os.open(kJournalPath, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  struct stat st;
  if (os.fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  *out = std::move(fd);
  return 0;
}

// A new run id: 64 random bits from the platform. Without them, the time
// and the process id, which still tell apart the runs of one boot.
void new_run_id() {
  platform::Platform& os = platform::current();
  uint64_t id = 0;
  if (os.random_bytes(&id, sizeof(id)) != 0) {
    id = (static_cast<uint64_t>(os.wall_clock_seconds()) << 24) ^ static_cast<uint64_t>(getpid());
  }
  snprintf(g_run_id, sizeof(g_run_id), "%016llx", static_cast<unsigned long long>(id));
}

// `seconds` since 1970 as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  char text[32];
  if (gmtime_r(&t, &utc) == nullptr ||
      strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return "1970-01-01T00:00:00Z";
  return text;
}

// Whether `line` nests arrays and objects deeper than `limit` (brackets in
// strings do not count): such a line is skipped before the parser, which
// recurses once per level, ever sees it.
bool nested_deeper_than(std::string_view line, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A packed "version" or "date" number of `object` gets its text beside it.
void add_text_forms(json* object) {
  if (!object->is_object()) return;
  auto version = object->find("version");
  if (version != object->end() && version->is_number_unsigned()) {
    char text[kVersionTextSize];
    format_version(text, sizeof(text), version->get<uint32_t>());
    (*object)["version_text"] = text;
  }
  auto date = object->find("date");
  if (date != object->end() && date->is_number_unsigned()) {
    char text[kDateTextSize];
    format_date(text, sizeof(text), date->get<uint32_t>());
    (*object)["date_text"] = text;
  }
}

// What every line carries besides its step's fields.
void complete_line(json* line) {
  add_text_forms(line);
  auto entries = line->find("entries");
  if (entries != line->end() && entries->is_array()) {
    for (json& entry : *entries) add_text_forms(&entry);
  }
  auto message = line->find("message");
  if (message != line->end() && message->is_string()) {
    std::string& text = message->get_ref<std::string&>();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  (*line)["time"] = iso_time(platform::current().wall_clock_seconds());
  (*line)["run"] = g_run_id;
}

// "<what> <journal path>: <reason>" into `error`.
void describe(const char* what, int problem, std::string* error) {
  char text[256];
  snprintf(text, sizeof(text), "%s %s: %s", what, kJournalPath,
           problem == kNotRegularFile ? "not a regular file" : strerror(problem));
  *error = text;
}

// Reads the file's last kMaxJournalBytes (all of it when shorter) into
// `text`, without the cut first line when it is longer. `whole` tells which.
bool read_journal(int fd, std::string* text, bool* whole) {
  platform::Platform& os = platform::current();
  struct stat st;
  if (os.fstat(fd, &st) != 0) return false;
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t length = size < kMaxJournalBytes ? size : kMaxJournalBytes;
  off_t start = static_cast<off_t>(size - length);
  text->assign(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = os.pread(fd, text->data() + got, length - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  text->resize(got);
  *whole = start == 0;
  if (!*whole) {
    size_t cut = text->find('\n');
    text->erase(0, cut == std::string::npos ? text->size() : cut + 1);
  }
  return true;
}

// The step a parsed line names, or nullptr when it is not a step.
const std::string* step_of(const json& line) {
  if (!line.is_object()) return nullptr;
  auto it = line.find("step");
  if (it == line.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

struct Line {
  std::string_view text;  // without the newline
  json value;
};
using Runs = std::vector<std::vector<Line>>;

// The complete lines of `text` that are steps, by run. A last line without
// its newline (cut short), lines that do not parse and lines before the
// first "start" are left out.
Runs parse_runs(const std::string& text) {
  Runs runs;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string_view line(text.data() + begin, end - begin);
    if (nested_deeper_than(line, kJournalMaxDepth)) continue;
    json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    const std::string* step = step_of(value);
    if (step == nullptr) continue;
    if (*step == "start") runs.emplace_back();
    if (runs.empty()) continue;
    runs.back().push_back(Line{line, std::move(value)});
  }
  return runs;
}

// Writes all of `data` to `fd`; false on an error or when nothing goes.
bool write_all(int fd, const std::string& data) {
  platform::Platform& os = platform::current();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = os.write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Rewrites the journal with the last kJournalKeptRuns - 1 of `runs`: into a
// new file, created exclusively and synchronously, renamed over the journal.
bool rotate(const Runs& runs) {
  platform::Platform& os = platform::current();
  // What an interrupted rotation left (or anything else put there) goes
  // first; unlink removes a link itself, never what it points at.
  if (os.unlink(kJournalRotationPath) != 0 && errno != ENOENT) return false;
  platform::UniqueFd fd(
      platform::open_written_file(kJournalRotationPath, O_WRONLY | O_TRUNC | O_DSYNC));
  if (!fd.valid()) return false;
  std::string kept;
  size_t first = runs.size() > kKeptRuns - 1 ? runs.size() - (kKeptRuns - 1) : 0;
  for (size_t i = first; i < runs.size(); ++i) {
    for (const Line& line : runs[i]) {
      kept.append(line.text);
      kept.push_back('\n');
    }
  }
  bool done = write_all(fd.get(), kept) && fd.close() == 0 &&
              os.rename(kJournalRotationPath, kJournalPath) == 0;
  if (!done) os.unlink(kJournalRotationPath);
  return done;
}

// `line` as one line of the journal, after `prefix`, in a single write; a
// failure turns the journal off.
void append(json line, const char* prefix) {
  complete_line(&line);
  std::string text = prefix;
  text += line.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  ssize_t written = platform::current().write(g_journal_fd, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) close_journal();
}

// `fields` (when an object) with "step" set.
json step_line(const char* step, const json& fields) {
  json line = fields.is_object() ? fields : json::object();
  line["step"] = step;
  return line;
}

// The journal for the run's writes; false (touching nothing) when there is
// none.
bool open_for_writing(int flags, platform::UniqueFd* fd) {
  struct stat st;
  if (platform::current().lstat(kJournalPath, &st) != 0) return false;
  fd->reset(platform::open_written_file(kJournalPath, flags));
  return fd->valid();
}

void begin_run(const json& start_fields) {
  platform::UniqueFd fd;
  if (!open_for_writing(O_RDWR | O_APPEND | O_DSYNC, &fd)) return;
  std::string text;
  bool whole = true;
  if (!read_journal(fd.get(), &text, &whole)) return;
  // A line cut short by a power cut is ended before the new run's first.
  const char* prefix = !text.empty() && text.back() != '\n' ? "\n" : "";
  Runs runs = parse_runs(text);
  if (runs.size() >= kKeptRuns || !whole) {
    fd.reset();
    if (!rotate(runs) || !open_for_writing(O_WRONLY | O_APPEND | O_DSYNC, &fd)) return;
    prefix = "";
  }
  json line = step_line("start", start_fields);
  line["schema"] = kJournalSchema;
  new_run_id();
  g_journal_fd = fd.release();
  append(std::move(line), prefix);
}

}  // namespace

bool journal_begin_run(const nlohmann::json& start_fields) {
  int saved = errno;
  close_journal();
  if (!without_throwing([&] { begin_run(start_fields); })) close_journal();
  errno = saved;
  return journal_enabled();
}

bool journal_enabled() { return g_journal_fd >= 0; }

const char* journal_run_id() { return g_run_id; }

void journal_draw_run_id() { new_run_id(); }

void journal_step(const char* step, const nlohmann::json& fields) {
  if (!journal_enabled() || step == nullptr) return;
  int saved = errno;
  if (!without_throwing([&] { append(step_line(step, fields), ""); })) close_journal();
  errno = saved;
}

void journal_end_run() {
  int saved = errno;
  close_journal();
  errno = saved;
}

int journal_read(std::vector<JournalRun>* runs, std::string* error) {
  runs->clear();
  platform::UniqueFd fd;
  int problem = open_journal(O_RDONLY, &fd);
  if (problem != 0) {
    describe("cannot open", problem, error);
    if (problem == ENOENT) *error += " (the journal is not enabled)";
    errno = problem == kNotRegularFile ? EINVAL : problem;
    return -1;
  }
  std::string text;
  bool whole = true;
  if (!read_journal(fd.get(), &text, &whole)) {
    int problem = errno;
    describe("cannot read", problem, error);
    errno = problem;
    return -1;
  }
  bool built = without_throwing([&] {
    for (std::vector<Line>& lines : parse_runs(text)) {
      JournalRun run;
      for (Line& line : lines) {
        const std::string* step = step_of(line.value);
        if (step != nullptr && *step == "result") run.finished = true;
        run.steps.push_back(std::move(line.value));
      }
      runs->push_back(std::move(run));
    }
  });
  if (!built) {
    describe("cannot read", ENOMEM, error);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int journal_enable(std::string* error) {
  platform::UniqueFd fd(platform::open_written_file(kJournalPath, O_WRONLY));
  if (!fd.valid() || fd.close() != 0) {
    describe("cannot create", errno, error);
    return -1;
  }
  return 0;
}
