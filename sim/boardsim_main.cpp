// boardsim: creates, inspects and boots simulated boards, arms faults, and
// writes bootable release payloads (see README.md, "The simulated board").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/command_line.h"
#include "sim/board.h"
#include "sim/chip_image.h"
#include "sim/ubi_image.h"

namespace {

const char kUsage[] =
    "usage: boardsim create DIR [--page-size N] [--oob-size N] [--block-size N] [--bank 1|2]\n"
    "                [--bad-block K]... [--env-flash nand|nor] [--chipinfo CODE]\n"
    "                [--eeprom CODE | --no-eeprom] [--phy-id ID] [--sensor NAME]\n"
    "                [--ai-lib FILE]... [--record NAME=VERSION,SIZE,YYYY/M/D]... [--no-records]\n"
    "                [--partition NAME=SIZE]... [--no-dev-mem] [--bootlimit N]\n"
    "                [--key FILE.pub]...\n"
    "       boardsim show DIR\n"
    "       boardsim env DIR\n"
    "       boardsim env set DIR NAME=VALUE...\n"
    "       boardsim env unset DIR NAME...\n"
    "       boardsim boot DIR\n"
    "       boardsim payload -o FILE --name NAME --size N\n"
    "                [--ubi [--no-free-space-fixup] [--page-size N] [--block-size N]]\n"
    "       boardsim put DIR FILE [BOARD_PATH]   (default /dev/shm/updateFM.bin)\n"
    "       boardsim export DIR OUT [--oob]\n"
    "       boardsim import DIR IN [--oob]\n"
    "       boardsim fault DIR SPEC... | clear\n"
    "         SPEC: power-cut-after=N fail-erase=N fail-program=N fail-read=N flip-read=N\n"
    "               fail-command=WORD stuck-mount=DIR[,DIR...] mdio=not-ready|no-finish\n"
    "               eeprom=absent|read-error boot-fails=1|2:N\n"
    "               rewrite-image=N:FILE[:inplace|trunc]\n"
    "       boardsim --help | --version\n"
    "Sizes (N of --page-size, --oob-size, --block-size and --size, SIZE of\n"
    "--partition) are bytes, decimal or 0x hexadecimal, with an optional K, M or G\n"
    "(KiB, MiB, GiB): --partition uboot=1M.\n";

// A usage error: one line naming the problem, exit status 2.
int usage(const char* problem = "bad command line") {
  // The status is returned rather than passed to exit(), so that each parser can leave with
  // "return usage(...)".
  return cmdline::usage_error("boardsim", problem);
}
int usage(const std::string& problem) { return usage(problem.c_str()); }

// A byte count (K, M and G suffixes).
bool byte_count(const char* text, uint64_t limit, uint64_t* out) {
  return cmdline::parse_size(text, limit, out);
}

// Parses a plain count with base 0, so "16" and "0x10" are both 16 and "010" is 8. A null text
// stands for an option without its value and is refused.
bool number(const char* text, uint64_t limit, uint64_t* out) {
  // strtoull accepts a minus sign and wraps the value around, so a leading one is refused here.
  if (text == nullptr || text[0] == '\0' || text[0] == '-') return false;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  // Text after the digits, as in "12x", leaves end short of the terminator. A number too large for
  // strtoull comes back as ULLONG_MAX, which is above the limits used in this program.
  if (*end != '\0' || v > limit) return false;
  *out = v;
  return true;
}

// Collects the options in one BoardOptions and calls create_board only after the whole line has
// been parsed, so a bad option late in the line creates nothing. A single-valued option given
// twice keeps its last value, while the repeatable ones are appended in order.
int create(int argc, char** argv) {
  if (argc < 3) return usage("create needs a board directory");
  std::string dir = argv[2];
  sim::BoardOptions o;
  for (int i = 3; i < argc; i++) {
    std::string opt = argv[i];
    // Moves i onto the value, so a branch must call it exactly once. As the last word on the line
    // an option gets nullptr, which the branches turn into ok = false.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    uint64_t n = 0;
    const char* v = nullptr;
    bool ok = true;
    if (opt == "--page-size") {
      ok = byte_count(value(), 0xFFFFFFFF, &n);
      // After a failed parse n may still be 0 and is stored all the same. That does no harm, since
      // the check of ok below returns before the options are used.
      o.page_size = static_cast<uint32_t>(n);
    } else if (opt == "--oob-size") {
      ok = byte_count(value(), 0xFFFFFFFF, &n);
      o.oob_size = static_cast<uint32_t>(n);
    } else if (opt == "--block-size") {
      ok = byte_count(value(), 0xFFFFFFFF, &n);
      o.block_size = static_cast<uint32_t>(n);
    } else if (opt == "--bank") {
      // The limit of 2 and the test for at least 1 leave just banks 1 and 2.
      ok = number(value(), 2, &n) && n >= 1;
      o.bank = static_cast<int>(n);
    } else if (opt == "--bad-block") {
      ok = number(value(), 0xFFFFFFFF, &n);
      o.bad_blocks.push_back(static_cast<uint32_t>(n));
    } else if (opt == "--env-flash") {
      v = value();
      ok = v != nullptr && (strcmp(v, "nand") == 0 || strcmp(v, "nor") == 0);
      // Testing ok first keeps strcmp away from a null v.
      o.env_nor = ok && strcmp(v, "nor") == 0;
    } else if (opt == "--chipinfo") {
      ok = (v = value()) != nullptr;
      if (ok) o.chipinfo = v;
    } else if (opt == "--eeprom") {
      ok = (v = value()) != nullptr;
      if (ok) o.eeprom = v;
    } else if (opt == "--no-eeprom") {
      o.no_eeprom = true;
    } else if (opt == "--phy-id") {
      ok = number(value(), 0xFFFFFFFF, &n);
      o.phy_id = static_cast<uint32_t>(n);
    } else if (opt == "--sensor") {
      ok = (v = value()) != nullptr;
      if (ok) o.sensor = v;
    } else if (opt == "--ai-lib") {
      ok = (v = value()) != nullptr;
      if (ok) o.ai_libs.push_back(v);
    } else if (opt == "--record") {
      ok = (v = value()) != nullptr;
      if (ok) o.records.push_back(v);
    } else if (opt == "--no-records") {
      o.no_records = true;
    } else if (opt == "--partition") {
      v = value();
      // Splits at the first '=': "fs1=8M" gives the name "fs1" and 8388608 bytes. Without a '='
      // there is no size to parse and the option is refused.
      const char* eq = v == nullptr ? nullptr : strchr(v, '=');
      ok = eq != nullptr && byte_count(eq + 1, 0xFFFFFFFF, &n);
      if (ok) o.partitions.emplace_back(std::string(v, eq), static_cast<uint32_t>(n));
    } else if (opt == "--no-dev-mem") {
      o.no_dev_mem = true;
    } else if (opt == "--bootlimit") {
      ok = number(value(), 0xFFFFFFFF, &n);
      o.bootlimit = static_cast<uint32_t>(n);
    } else if (opt == "--key") {
      ok = (v = value()) != nullptr;
      if (ok) o.keys.push_back(v);
    } else {
      return usage("unknown option for create: " + opt);
    }
    // The one place where bad values are reported, for whichever branch cleared ok.
    if (!ok) return usage("bad value for " + opt);
  }
  return sim::create_board(dir, o) == 0 ? 0 : 1;
}

// Parses from argv[2], since this command takes no board directory. The two flags are handled
// before the value lookup, because they must not swallow the word after them.
int payload(int argc, char** argv) {
  std::string out, name;
  uint64_t size = 0;
  bool have_size = false;
  bool ubi = false;
  sim::UbiImageOptions u;
  for (int i = 2; i < argc; i++) {
    std::string opt = argv[i];
    if (opt == "--ubi") {
      ubi = true;
      continue;
    }
    if (opt == "--no-free-space-fixup") {
      u.free_space_fixup = false;
      continue;
    }
    // The value is fetched before the option is recognised, so an unknown option at the end of the
    // line is reported as lacking a value.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return usage(opt + " needs a value");
    i++;
    if (opt == "-o") {
      out = v;
    } else if (opt == "--name") {
      name = v;
    } else if (opt == "--size") {
      if (!byte_count(v, 0xFFFFFFFF, &size)) return usage("bad value for " + opt);
      // Tells a missing --size from "--size 0", which both leave size at 0.
      have_size = true;
    } else if (opt == "--page-size" || opt == "--block-size") {
      uint64_t n = 0;
      // The limit here is 0x10000000, 256 MiB, lower than the one for --size.
      if (!byte_count(v, 0x10000000, &n)) return usage("bad value for " + opt);
      (opt == "--page-size" ? u.page_size : u.block_size) = static_cast<uint32_t>(n);
    } else {
      return usage("unknown option for payload: " + opt);
    }
  }
  if (out.empty() || name.empty() || !have_size)
    return usage("payload needs -o FILE, --name NAME and --size N");
  if (ubi) {
    // A UBI root file system: NAME in /etc/release, SIZE bytes of data.
    u.name = name;
    u.data_size = size;
    return sim::write_ubi_payload(out, u) == 0 ? 0 : 1;
  }
  return sim::write_payload(out, name, size) == 0 ? 0 : 1;
}

// boardsim put DIR FILE [BOARD_PATH]
int put(int argc, char** argv) {
  // argv holds the program, the command, DIR and FILE, which makes 4, or 5 with BOARD_PATH.
  if (argc < 4 || argc > 5) return usage("usage of put: DIR FILE [BOARD_PATH]");
  std::string error;
  if (sim::put_file(argv[2], argv[3], argc == 5 ? argv[4] : "/dev/shm/updateFM.bin", &error) != 0) {
    fprintf(stderr, "boardsim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// boardsim export DIR OUT [--oob], boardsim import DIR IN [--oob]
int chip_image(int argc, char** argv) {
  std::vector<std::string> files;
  bool oob = false;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--oob") == 0) {
      oob = true;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  // Other words that begin with a dash count as files too, so a mistyped option shows up here as a
  // wrong number of operands.
  if (files.size() != 2) {
    return usage(std::string("usage of ") + argv[1] + ": DIR " +
                 (strcmp(argv[1], "export") == 0 ? "OUT" : "IN") + " [--oob]");
  }
  std::string error;
  const bool out = strcmp(argv[1], "export") == 0;
  if ((out ? sim::export_chip(files[0], files[1], oob, &error)
           : sim::import_chip(files[0], files[1], oob, &error)) != 0) {
    fprintf(stderr, "boardsim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is needed");
  std::string command = argv[1];
  // --help and --version; help also after a command (boardsim create --help).
  if (cmdline::asks_for_help(argv[1]) || (argc > 2 && cmdline::asks_for_help(argv[2]))) {
    fputs(kUsage, stdout);
    return cmdline::kExitSuccess;
  }
  if (cmdline::asks_for_version(argv[1])) return cmdline::print_version("boardsim");
  if (command[0] == '-') return usage("unknown option: " + command);
  if (command == "create") return create(argc, argv);
  if (command == "payload") return payload(argc, argv);
  if (command == "put") return put(argc, argv);
  if (command == "export" || command == "import") return chip_image(argc, argv);
  if (command == "env" && argc > 3 &&
      (strcmp(argv[2], "set") == 0 || strcmp(argv[2], "unset") == 0)) {
    const bool unset = strcmp(argv[2], "unset") == 0;
    if (argc < 5) return usage(std::string("env ") + argv[2] + " needs DIR and a variable");
    std::vector<std::string> changes(argv + 4, argv + argc);
    return sim::change_environment(argv[3], changes, unset) == 0 ? 0 : 1;
  }
  if (argc < 3) return usage("no board directory after " + command);
  std::string dir = argv[2];
  std::string text;
  if (command == "show" || command == "env") {
    int result =
        command == "show" ? sim::show_board(dir, &text) : sim::list_environment(dir, &text);
    if (result != 0) return 1;
    fputs(text.c_str(), stdout);
    return 0;
  }
  if (command == "boot") {
    std::string console;  // the boot loader's own lines
    int result = sim::boot_board(dir, &text, &console);
    fputs(console.c_str(), stderr);
    puts(text.c_str());
    return result == 0 ? 0 : 1;
  }
  if (command == "fault") {
    if (argc < 4) return usage("fault needs SPEC... or clear");
    if (argc == 4 && strcmp(argv[3], "clear") == 0) return sim::clear_faults(dir) == 0 ? 0 : 1;
    std::vector<std::string> specs(argv + 3, argv + argc);
    return sim::arm_faults(dir, specs) == 0 ? 0 : 1;
  }
  return usage("unknown command: " + command);
}
