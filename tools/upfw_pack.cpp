/*
 * Turns a command line into one upgrade image, or passes the request on to the info and signing
 * code. run() takes today's date, has parse_arguments() fill a Command and dispatches on its
 * request. For a pack, write_image() goes over the entries twice: first to fix offsets and padded
 * sizes, then to copy the bytes and collect the CRCs. The header goes in as zeros and is rewritten
 * once the CRCs are known, the signature follows because it covers the header, and a rename puts
 * the finished file in place.
 */
#include "tools/upfw_pack.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "common/command_line.h"
#include "common/crc32.h"
#include "common/packed.h"
#include "platform/platform.h"
#include "tools/payload_type.h"
#include "tools/upfw_info.h"
#include "tools/upfw_sign.h"

namespace mkupfw {

// A name's position is its slot in the header, and write_image() finds ker and fs through the
// kEntry constants, so this order has to agree with them.
const char* const kEntryNames[kImageEntryCount] = {"cmd", "bld", "ker", "fs", "tool", "bld2", "ai"};

namespace {

constexpr uint64_t kMaxImageSize = 0x100000000ull;  // offsets and sizes are 32-bit
constexpr size_t kChunk = 64 * 1024;

// The refusal of a pack without --ai-mask: what the mask decides on the
// camera, and how to choose it.
constexpr const char* kAiMaskRequired =
    "--ai-mask is required: the camera rewrites its AI partition (erasing it when the image has "
    "no ai payload) whenever the mask differs from 1 << T, T its AI type in /tmp/ai_type (0 when "
    "missing or empty); choose --ai-mask 0x1 for type 0, 0x2 for type 1 and so on; 0, or the "
    "bits of several types, never matches";

// Parses the whole of `text` as an unsigned number no greater than `limit`; *value is set only on
// success. Base 0 takes the base from the prefix, so 0x10 is 16. A leading sign is refused because
// strtoull accepts one and wraps it: -1 would come back as the largest 64-bit value.
bool parse_number(const char* text, int base, uint64_t limit, uint64_t* value) {
  if (text == nullptr || text[0] == '\0' || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno and leaves it alone on success, so an old error has to
  // be cleared first.
  errno = 0;
  unsigned long long v = strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || v > limit) return false;
  *value = v;
  return true;
}

// NAME=HEX for --addr and --flag.
bool parse_assignment(const char* text, int* index, uint32_t* value) {
  // With ker=80008000 the name gives index 2 and the digits 0x80008000. After a failure *index may
  // be -1, so callers may use it only when the result is true.
  const char* eq = strchr(text, '=');
  if (eq == nullptr) return false;
  *index = entry_index(std::string(text, eq));
  uint64_t v = 0;
  if (*index < 0 || !parse_number(eq + 1, 16, 0xFFFFFFFFull, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Owns the temporary file while an image is written: on an early return the descriptor is closed
// and the file removed. write_image() resets fd to -1 and empties temp once it has closed and
// renamed the file itself.
struct Output {
  int fd = -1;
  std::string temp;
  ~Output() {
    if (fd >= 0) close(fd);
    if (!temp.empty()) unlink(temp.c_str());
  }
};

// Repeats write() until all bytes are out, since one call may take only some of them. After false,
// part of the data may already be written.
bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string system_error(const std::string& what) { return what + ": " + strerror(errno); }

// Appends one payload of `size` bytes and its 0xFF padding up to `padded`
// to the output; fills the CRC of the first `recorded` bytes.
int copy_payload(const std::string& file, uint64_t size, uint64_t recorded, uint64_t padded,
                 int out, uint32_t* crc, std::string* error) {
  // Writes go to the current position of `out`, so calls in entry order put payloads back to back.
  // For a cmd file of 3000 bytes, size and recorded are 3000 and padded is 4096: 1096 bytes of
  // 0xFF follow but stay out of the CRC. For a ker file of that size recorded is 4096 too, so the
  // CRC takes in the padding.
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = system_error("cannot read " + file);
    return 1;
  }
  std::vector<unsigned char> buffer(kChunk);
  uint32_t running = 0;
  uint64_t done = 0;
  while (done < size) {
    // Never asks for more than `size`, the length seen when the layout was made. A file that has
    // grown since is cut there and one that has shrunk fails the pack, so the offsets already
    // fixed still hold.
    size_t want = size - done < kChunk ? static_cast<size_t>(size - done) : kChunk;
    ssize_t n = read(in, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? system_error("cannot read " + file) : file + " became shorter while packing";
      close(in);
      return 1;
    }
    if (!write_all(out, buffer.data(), static_cast<size_t>(n))) {
      *error = system_error("cannot write the image");
      close(in);
      return 1;
    }
    running = crc32(running, buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  close(in);
  memset(buffer.data(), 0xFF, buffer.size());
  while (done < padded) {
    size_t want = padded - done < kChunk ? static_cast<size_t>(padded - done) : kChunk;
    if (!write_all(out, buffer.data(), want)) {
      *error = system_error("cannot write the image");
      return 1;
    }
    if (done < recorded) {
      running = crc32(running, buffer.data(),
                      recorded - done < want ? static_cast<size_t>(recorded - done) : want);
    }
    done += want;
  }
  *crc = running;
  return 0;
}

// Refuses a payload whose type does not suit its entry: 0, or 1 with one line
// naming what the file holds.
int check_payload_type(int index, const std::string& file, std::string* error) {
  if (entry_requirement(index)[0] == '\0') return 0;
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = system_error("cannot read " + file);
    return 1;
  }
  unsigned char start[kPayloadProbeSize];
  size_t have = 0;
  // read() may return less than asked, so it is repeated until the probe is full or the file ends;
  // classify_payload() gets the real count, which is smaller for a short file.
  while (have < sizeof(start)) {
    ssize_t n = read(in, start + have, sizeof(start) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = system_error("cannot read " + file);
      close(in);
      return 1;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  close(in);
  std::string found;
  if (type_suits_entry(index, classify_payload(start, have, &found))) return 0;
  *error = kEntryNames[index];
  *error += " payload ";
  *error += file;
  *error += " is not ";
  *error += entry_requirement(index);
  *error += ": it starts with ";
  *error += found;
  *error += " (--force packs it as it is)";
  return 1;
}

bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero days for a month outside 1 to 12 makes date_in_range() refuse any day of it, and the
  // table is not indexed out of bounds.
  if (month < 1 || month > 12) return 0;
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool date_in_range(uint32_t date, uint32_t today) {
  const unsigned year = date_year(date);
  const unsigned month = date_month(date);
  const unsigned day = date_day(date);
  // The calendar check is needed because the values are compared as plain numbers below, where
  // 2024/4/31 would pass as lying between two real dates.
  if (day < 1 || day > days_in_month(year, month)) return false;
  // Packed dates order as the dates do.
  const uint32_t latest = make_date(date_year(today) + 1, date_month(today), date_day(today));
  return date >= make_date(2000, 1, 1) && date <= latest;
}

int entry_index(const std::string& name) {
  for (int i = 0; i < kImageEntryCount; i++) {
    if (name == kEntryNames[i]) return i;
  }
  return -1;
}

// write_image() divides by this to round up, so it must never be zero: 3000 bytes become 4096 for
// ker and 131072 for bld.
uint32_t padding_unit(int index) {
  return index == kEntryBld || index == kEntryBld2 ? 131072u : 2048u;
}

bool records_padding(int index) { return index != kEntryCmd; }

// Entry names, padding sizes, the date range and the epoch limit are written out again here, so a
// change to kEntryNames, padding_unit(), date_in_range() or the option parsing needs the same
// change in this text.
const char* usage_text() {
  return "Usage: mkupfw -o OUT --ai-mask MASK [--date YYYY/M/D] [--addr NAME=HEX]\n"
         "              [--flag NAME=HEX] [--force] [--sign KEY [--epoch N]]\n"
         "              NAME:VERSION[:FILE] ...\n"
         "       mkupfw --info IMAGE\n"
         "       mkupfw --keygen PREFIX\n"
         "       mkupfw --verify PREFIX.pub IMAGE\n"
         "       mkupfw --help | --version\n"
         "Packs an upgrade image. NAME is one of cmd bld ker fs tool bld2 ai; VERSION is\n"
         "a.b.c.d; FILE, when given, is the entry's payload. Entries not named get\n"
         "version 0.0.0.0 and no payload. Payloads are padded with 0xFF to 128 KiB (bld,\n"
         "bld2) or 2 KiB (the others); the recorded size of cmd is its file's own.\n"
         "An image needs a ker and an fs payload. The ker payload must be a legacy boot\n"
         "image or a flattened device tree image, the fs payload a UBI image, a SquashFS\n"
         "or a legacy image.\n"
         "  -o OUT            the image file to write\n"
         "  --ai-mask MASK    64-bit AI mask (decimal, or hexadecimal with 0x); required.\n"
         "                    Bit T declares the ai payload fit for AI type T. The camera\n"
         "                    rewrites its AI partition, erasing it when there is no ai\n"
         "                    payload, whenever the mask differs from 1 << T for its own\n"
         "                    type T (/tmp/ai_type, 0 when missing or empty): 0x1 matches\n"
         "                    type 0; 0, or the bits of several types, matches none\n"
         "  --date YYYY/M/D   date of the payloads (default: today); a real date from\n"
         "                    2000/1/1 to one year after today\n"
         "  --addr NAME=HEX   load address of an entry (default 0)\n"
         "  --flag NAME=HEX   flag word of an entry (default 0)\n"
         "  --force           pack ker and fs payloads of any type, an image without\n"
         "                    ker, fs or any payload, and a date out of range\n"
         "  --sign KEY        sign the image with KEY (a PREFIX.key of --keygen; a\n"
         "                    public key is refused): a 128-byte trailer with the\n"
         "                    Ed25519 signature follows the payloads\n"
         "  --epoch N         the security epoch the signature carries (0 to\n"
         "                    4294967295, default 0); cameras whose floor is above N\n"
         "                    refuse the image\n"
         "  --info IMAGE      describe IMAGE (entries, versions, dates, sizes, CRC-32s\n"
         "                    checked against the file, AI mask) instead of packing\n"
         "  --keygen PREFIX   make a key pair: PREFIX.key (secret, mode 0600) and\n"
         "                    PREFIX.pub (for /etc/update/keys on the camera); an\n"
         "                    existing file is never overwritten\n"
         "  --verify PUB IMAGE  check IMAGE's signature against the public key in PUB\n"
         "                    as the camera does (a secret key is refused)\n"
         "  --help            show this text\n"
         "  --version         show the version of mkupfw\n";
}

// Checks that depend on several options wait until all are read, since options may come in any
// order. `today` is both the default date and the base of the date limit. --info, --keygen and
// --verify return before the entry loop and the pack checks.
int parse_arguments(int argc, char** argv, uint32_t today, Command* command, std::string* error) {
  enum {
    kAiMask = 1,
    kDate,
    kAddr,
    kFlag,
    kForce,
    kInfoOption,
    kHelpOption,
    kVersionOption,
    kSignOption,
    kKeygenOption,
    kVerifyOption,
    kEpochOption
  };
  static const struct option options[] = {
      {"ai-mask", required_argument, nullptr, kAiMask},
      {"date", required_argument, nullptr, kDate},
      {"addr", required_argument, nullptr, kAddr},
      {"flag", required_argument, nullptr, kFlag},
      {"info", required_argument, nullptr, kInfoOption},
      {"force", no_argument, nullptr, kForce},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption},
      {"sign", required_argument, nullptr, kSignOption},
      {"keygen", required_argument, nullptr, kKeygenOption},
      {"verify", required_argument, nullptr, kVerifyOption},
      {"epoch", required_argument, nullptr, kEpochOption},
      {nullptr, 0, nullptr, 0},
  };
  *command = Command();
  PackPlan* plan = &command->plan;
  plan->date = today;
  bool pack_options = false;
  const char* date_text = nullptr;
  bool epoch_given = false;
  // getopt keeps its state in globals. opterr 0 silences its own messages, as errors are returned
  // in *error; optind 0 makes glibc start afresh, so the function can be called more than once.
  opterr = 0;
  optind = 0;
  for (;;) {
    // The leading colon makes a missing argument come back as ':' instead of '?', so the two
    // mistakes get different messages. Plain arguments are left from optind on and are handled
    // after the loop.
    int c = getopt_long(argc, argv, ":o:h", options, nullptr);
    if (c == -1) break;
    int index = 0;
    uint32_t value = 0;
    uint64_t number = 0;
    // Remembers that an option belonging to packing was seen, so that --info, --keygen and
    // --verify can refuse the mix whichever came first.
    pack_options = pack_options || c == 'o' || c == kAiMask || c == kDate || c == kAddr ||
                   c == kFlag || c == kForce || c == kSignOption || c == kEpochOption;
    switch (c) {
      case 'o':
        plan->out = optarg;
        break;
      case kAiMask:
        if (!parse_number(optarg, 0, ~0ull, &number)) {
          *error = std::string("bad AI mask: ") + optarg;
          return cmdline::kExitUsage;
        }
        plan->ai_mask = number;
        plan->ai_mask_given = true;
        break;
      case kDate:
        if (parse_date(optarg, &plan->date) != 0) {
          *error = std::string("bad date (YYYY/M/D): ") + optarg;
          return cmdline::kExitUsage;
        }
        // Set only for an explicit --date: the default, today, skips the range check, and the
        // message can quote the date as typed.
        date_text = optarg;
        break;
      case kAddr:
      case kFlag:
        if (!parse_assignment(optarg, &index, &value)) {
          *error = std::string("bad ") + (c == kAddr ? "--addr" : "--flag") +
                   " (NAME=HEX with a known NAME): " + optarg;
          return cmdline::kExitUsage;
        }
        (c == kAddr ? plan->entries[index].addr : plan->entries[index].flag) = value;
        break;
      case kForce:
        plan->force = true;
        break;
      case kInfoOption:
        command->request = Request::kInfo;
        command->image = optarg;
        break;
      case 'h':
      case kHelpOption:
        command->request = Request::kHelp;
        return 0;
      case kVersionOption:
        command->request = Request::kVersion;
        return 0;
      case kSignOption:
        plan->sign_key = optarg;
        break;
      case kEpochOption:
        if (!parse_number(optarg, 10, 0xFFFFFFFFull, &number)) {
          *error = std::string("bad epoch (0 to 4294967295): ") + optarg;
          return cmdline::kExitUsage;
        }
        plan->epoch = static_cast<uint32_t>(number);
        // Records the option itself, since --epoch 0 leaves the same value as no option.
        epoch_given = true;
        break;
      case kKeygenOption:
        command->request = Request::kKeygen;
        command->key = optarg;
        break;
      case kVerifyOption:
        command->request = Request::kVerify;
        command->key = optarg;
        break;
      case ':':
        *error = std::string("option needs an argument: ") + argv[optind - 1];
        return cmdline::kExitUsage;
      default:
        *error = std::string("unknown option: ") + argv[optind - 1];
        return cmdline::kExitUsage;
    }
  }
  if (command->request == Request::kInfo) {
    if (pack_options || optind < argc) {
      *error = "--info IMAGE takes no other arguments";
      return cmdline::kExitUsage;
    }
    return 0;
  }
  if (command->request == Request::kKeygen) {
    if (pack_options || optind < argc) {
      *error = "--keygen PREFIX takes no other arguments";
      return 1;
    }
    return 0;
  }
  if (command->request == Request::kVerify) {
    if (pack_options || optind + 1 != argc) {
      *error = "--verify PREFIX.pub takes one IMAGE and no other arguments";
      return 1;
    }
    command->image = argv[optind];
    return 0;
  }
  if (plan->out.empty()) {
    *error = "no output file (-o OUT)";
    return cmdline::kExitUsage;
  }
  for (int i = optind; i < argc; i++) {
    std::string arg = argv[i];
    size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      *error = "bad entry (NAME:VERSION[:FILE]): " + arg;
      return cmdline::kExitUsage;
    }
    std::string name = arg.substr(0, colon);
    std::string rest = arg.substr(colon + 1);
    size_t second = rest.find(':');
    std::string version = second == std::string::npos ? rest : rest.substr(0, second);
    int index = entry_index(name);
    if (index < 0) {
      *error = "unknown entry name: " + name;
      return cmdline::kExitUsage;
    }
    EntrySpec& e = plan->entries[index];
    // A separate flag is needed because --addr and --flag fill the same EntrySpec without the
    // entry being named as an argument.
    if (e.given) {
      *error = "entry given twice: " + name;
      return cmdline::kExitUsage;
    }
    if (parse_version(version.c_str(), &e.version) != 0) {
      *error = "bad version (a.b.c.d) for " + name;
      *error += ": ";
      *error += version;
      return cmdline::kExitUsage;
    }
    e.given = true;
    if (second != std::string::npos) {
      e.file = rest.substr(second + 1);
      if (e.file.empty()) {
        *error = "empty file name for " + name;
        return cmdline::kExitUsage;
      }
    }
  }
  if (!plan->ai_mask_given) {
    *error = kAiMaskRequired;
    return cmdline::kExitUsage;
  }
  if (epoch_given && plan->sign_key.empty()) {
    *error = "--epoch is carried by the signature: give --sign KEY too";
    return cmdline::kExitUsage;
  }
  if (plan->force) return 0;
  if (date_text != nullptr && !date_in_range(plan->date, today)) {
    *error = std::string("bad date ") + date_text +
             ": it must be a real date from 2000/1/1 to one year after today (--force packs it "
             "as it is)";
    return cmdline::kExitUsage;
  }
  return 0;
}

int write_image(const PackPlan& plan, std::string* error) {
  ImageHeader header;
  memset(&header, 0, sizeof(header));
  header.ai_mask.low = static_cast<uint32_t>(plan.ai_mask);
  header.ai_mask.high = static_cast<uint32_t>(plan.ai_mask >> 32);

  // Lay the payloads out before anything is written.
  uint64_t sizes[kImageEntryCount] = {};
  uint64_t padded[kImageEntryCount] = {};
  uint64_t end = kImageHeaderSize;
  for (int i = 0; i < kImageEntryCount; i++) {
    const EntrySpec& spec = plan.entries[i];
    ImageEntry& e = header.entries[i];
    memcpy(e.name, kEntryNames[i], strlen(kEntryNames[i]));
    e.version = spec.version;
    e.addr = spec.addr;
    e.flag = spec.flag;
    // An entry without a file keeps its version, addr and flag, while offset, size, date and CRC
    // stay zero.
    if (spec.file.empty()) continue;
    struct stat st;
    if (stat(spec.file.c_str(), &st) != 0) {
      *error = system_error("cannot read " + spec.file);
      return 1;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = "cannot read " + spec.file + ": not a regular file";
      return 1;
    }
    sizes[i] = static_cast<uint64_t>(st.st_size);
    uint64_t unit = padding_unit(i);
    // Rounds up to the unit: 3000 bytes with 2048 give (3000 + 2047) / 2048 = 2 units, so 4096
    // bytes; 0 bytes give 0.
    padded[i] = (sizes[i] + unit - 1) / unit * unit;
    if (padded[i] == 0) continue;  // an empty file is no payload
    // An end of exactly 4 GiB passes: the header fills the first bytes, so even then each offset
    // and size fits in 32 bits, as the casts below need.
    if (end + padded[i] > kMaxImageSize) {
      *error = "image would be larger than 4 GiB (at entry " + std::string(kEntryNames[i]) + ")";
      return 1;
    }
    if (!plan.force && check_payload_type(i, spec.file, error) != 0) return 1;
    e.offset = static_cast<uint32_t>(end);
    e.size = static_cast<uint32_t>(records_padding(i) ? padded[i] : sizes[i]);
    e.date = plan.date;
    // Moves on by the padded size for cmd as well, so the next payload starts where copy_payload()
    // will have stopped writing.
    end += padded[i];
  }
  if (end == kImageHeaderSize && !plan.force) {
    *error =
        "the image would have no payload: give at least one NAME:VERSION:FILE with a file that is "
        "not empty (--force packs the header alone)";
    return 1;
  }
  const bool ker = header.entries[kEntryKer].size != 0;
  const bool fs = header.entries[kEntryFs].size != 0;
  if ((!ker || !fs) && !plan.force) {
    *error = std::string("the image has no ") +
             (!ker && !fs ? "ker and no fs"
              : !ker      ? "ker"
                          : "fs") +
             " payload, which every camera needs (--force packs it as it is)";
    return cmdline::kExitUsage;
  }

  // Read before any output is created, so a bad key costs no copying. Its status is passed on
  // unchanged because a public key is a usage error.
  SigningKey key;
  if (!plan.sign_key.empty()) {
    int r = read_signing_key(plan.sign_key, &key, error);
    if (r != 0) return r;
  }

  Output out;
  // Beside the target, so that rename() stays on one file system and can replace it in one step;
  // the process id keeps parallel runs apart.
  out.temp = plan.out + ".tmp-" + std::to_string(getpid());
  // O_RDWR because append_signature() reads the image back through this descriptor; O_EXCL so that
  // a file already there is never written to.
  out.fd = open(out.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    std::string saved = system_error("cannot create " + plan.out);
    out.temp.clear();  // not ours
    *error = saved;
    return 1;
  }
  unsigned char raw[kImageHeaderSize];
  // Zeros hold the header's place: the CRCs it records are known only after the payloads are
  // copied, and this write moves the position to the first payload's offset.
  memset(raw, 0, sizeof(raw));
  if (!write_all(out.fd, raw, sizeof(raw))) {
    *error = system_error("cannot write the image");
    return 1;
  }
  for (int i = 0; i < kImageEntryCount; i++) {
    if (header.entries[i].size == 0) continue;
    if (copy_payload(plan.entries[i].file, sizes[i], header.entries[i].size, padded[i], out.fd,
                     &header.entries[i].crc32, error) != 0) {
      return 1;
    }
  }
  // copy_payload() has filled in the CRCs, so the header is complete now. pwrite() puts it at
  // offset 0 whatever the current position.
  encode_image_header(header, raw);
  if (pwrite(out.fd, raw, sizeof(raw), 0) != static_cast<ssize_t>(sizeof(raw))) {
    *error = system_error("cannot write the image");
    return 1;
  }
  // Must follow the header write: the signature covers all bytes up to `end`, header included, and
  // is placed right after the padded payloads.
  if (!plan.sign_key.empty() && append_signature(out.fd, end, key, plan.epoch, error) != 0)
    return 1;
  int fd = out.fd;
  // Taken from Output before close(), so the destructor cannot close the same number a second
  // time. The result of close() is checked because a write error may show up only there.
  out.fd = -1;
  if (close(fd) != 0) {
    *error = system_error("cannot write the image");
    return 1;
  }
  if (rename(out.temp.c_str(), plan.out.c_str()) != 0) {
    *error = system_error("cannot create " + plan.out);
    return 1;
  }
  out.temp.clear();
  return 0;
}

int run(int argc, char** argv) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  uint32_t today =
      make_date(static_cast<unsigned>(local.tm_year + 1900),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  Command command;
  std::string error;
  if (parse_arguments(argc, argv, today, &command, &error) != 0)
    return cmdline::usage_error("mkupfw", error.c_str());
  // The value used when describe_image() or generate_key() fails, as their cases break without
  // setting it; verify and pack store their own status, so that a usage error stays one.
  int failed = cmdline::kExitFailure;
  switch (command.request) {
    case Request::kHelp:
      fputs(usage_text(), stdout);
      return cmdline::kExitSuccess;
    case Request::kVersion:
      return cmdline::print_version("mkupfw");
    case Request::kInfo: {
      // The image is a file of this host.
      platform::install(platform::linux_platform());
      std::string text;
      if (describe_image(command.image, &text, &error) != 0) break;
      fputs(text.c_str(), stdout);
      return cmdline::kExitSuccess;
    }
    case Request::kKeygen:
      if (generate_key(command.key, &error) != 0) break;
      return cmdline::kExitSuccess;
    case Request::kVerify: {
      std::string text;
      failed = verify_image(command.key, command.image, &text, &error);
      if (failed != 0) break;
      fputs(text.c_str(), stdout);
      return cmdline::kExitSuccess;
    }
    case Request::kPack:
      failed = write_image(command.plan, &error);
      if (failed != 0) break;
      return cmdline::kExitSuccess;
  }
  if (failed == cmdline::kExitUsage) return cmdline::usage_error("mkupfw", error.c_str());
  fprintf(stderr, "mkupfw: %s\n", error.c_str());
  return cmdline::kExitFailure;
}

}  // namespace mkupfw
