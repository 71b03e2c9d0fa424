// boardsim: creates, inspects and boots simulated boards, arms faults, and
// writes bootable release payloads (see README.md, "The simulated board").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/ubi_image.h"

namespace {

const char kUsage[] =
    "usage: boardsim create DIR [--page-size N] [--oob-size N] [--block-size N] [--bank 1|2]\n"
    "                [--bad-block K]... [--env-flash nand|nor] [--chipinfo CODE]\n"
    "                [--eeprom CODE | --no-eeprom] [--phy-id ID] [--sensor NAME]\n"
    "                [--ai-lib FILE]... [--record NAME=VERSION,SIZE,YYYY/M/D]... [--no-records]\n"
    "                [--partition NAME=SIZE]... [--no-dev-mem] [--key FILE.pub]...\n"
    "       boardsim show DIR\n"
    "       boardsim env DIR\n"
    "       boardsim boot DIR\n"
    "       boardsim payload -o FILE --name NAME --size N\n"
    "                [--ubi [--no-free-space-fixup] [--page-size N] [--block-size N]]\n"
    "       boardsim fault DIR SPEC... | clear\n"
    "         SPEC: power-cut-after=N fail-erase=N fail-program=N fail-read=N flip-read=N\n"
    "               fail-command=WORD stuck-mount=DIR mdio=not-ready|no-finish\n"
    "               eeprom=absent|read-error\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

bool number(const char* text, uint64_t limit, uint64_t* out) {
  if (text == nullptr || text[0] == '\0' || text[0] == '-') return false;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (*end != '\0' || v > limit) return false;
  *out = v;
  return true;
}

int create(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string dir = argv[2];
  sim::BoardOptions o;
  for (int i = 3; i < argc; i++) {
    std::string opt = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    uint64_t n = 0;
    const char* v = nullptr;
    bool ok = true;
    if (opt == "--page-size") {
      ok = number(value(), 0xFFFFFFFF, &n);
      o.page_size = static_cast<uint32_t>(n);
    } else if (opt == "--oob-size") {
      ok = number(value(), 0xFFFFFFFF, &n);
      o.oob_size = static_cast<uint32_t>(n);
    } else if (opt == "--block-size") {
      ok = number(value(), 0xFFFFFFFF, &n);
      o.block_size = static_cast<uint32_t>(n);
    } else if (opt == "--bank") {
      ok = number(value(), 2, &n) && n >= 1;
      o.bank = static_cast<int>(n);
    } else if (opt == "--bad-block") {
      ok = number(value(), 0xFFFFFFFF, &n);
      o.bad_blocks.push_back(static_cast<uint32_t>(n));
    } else if (opt == "--env-flash") {
      v = value();
      ok = v != nullptr && (strcmp(v, "nand") == 0 || strcmp(v, "nor") == 0);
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
      const char* eq = v == nullptr ? nullptr : strchr(v, '=');
      ok = eq != nullptr && number(eq + 1, 0xFFFFFFFF, &n);
      if (ok) o.partitions.emplace_back(std::string(v, eq), static_cast<uint32_t>(n));
    } else if (opt == "--no-dev-mem") {
      o.no_dev_mem = true;
    } else if (opt == "--key") {
      ok = (v = value()) != nullptr;
      if (ok) o.keys.push_back(v);
    } else {
      fprintf(stderr, "boardsim: unknown option %s\n", opt.c_str());
      return usage();
    }
    if (!ok) {
      fprintf(stderr, "boardsim: bad value for %s\n", opt.c_str());
      return usage();
    }
  }
  return sim::create_board(dir, o) == 0 ? 0 : 1;
}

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
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return usage();
    i++;
    if (opt == "-o") {
      out = v;
    } else if (opt == "--name") {
      name = v;
    } else if (opt == "--size") {
      if (!number(v, 0xFFFFFFFF, &size)) return usage();
      have_size = true;
    } else if (opt == "--page-size" || opt == "--block-size") {
      uint64_t n = 0;
      if (!number(v, 0x10000000, &n)) return usage();
      (opt == "--page-size" ? u.page_size : u.block_size) = static_cast<uint32_t>(n);
    } else {
      return usage();
    }
  }
  if (out.empty() || name.empty() || !have_size) return usage();
  if (ubi) {
    // A UBI root file system: NAME in /etc/release, SIZE bytes of data.
    u.name = name;
    u.data_size = size;
    return sim::write_ubi_payload(out, u) == 0 ? 0 : 1;
  }
  return sim::write_payload(out, name, size) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "create") return create(argc, argv);
  if (command == "payload") return payload(argc, argv);
  if (argc < 3) return usage();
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
    int result = sim::boot_board(dir, &text);
    puts(text.c_str());
    return result == 0 ? 0 : 1;
  }
  if (command == "fault") {
    if (argc < 4) return usage();
    if (argc == 4 && strcmp(argv[3], "clear") == 0) return sim::clear_faults(dir) == 0 ? 0 : 1;
    std::vector<std::string> specs(argv + 3, argv + argc);
    return sim::arm_faults(dir, specs) == 0 ? 0 : 1;
  }
  return usage();
}
