// mkupfw: packs payloads into an upgrade image (header, then the payloads
// back to back in entry order, each padded with 0xFF), or describes one.
// The kernel and root file system payloads are checked for their type.
#ifndef TOOLS_UPFW_PACK_H_
#define TOOLS_UPFW_PACK_H_

#include <stdint.h>

#include <string>

#include "image/image.h"

namespace mkupfw {

struct EntrySpec {
  bool given = false;  // named on the command line
  uint32_t version = 0;
  std::string file;  // payload file; empty for none
  uint32_t addr = 0;
  uint32_t flag = 0;
};

struct PackPlan {
  std::string out;
  bool ai_mask_given = false;  // the mask has no default
  uint64_t ai_mask = 0;
  uint32_t date = 0;
  // Packs payloads whose type does not suit their entry, and a header
  // without payloads.
  bool force = false;
  EntrySpec entries[kImageEntryCount];
  std::string sign_key;  // PREFIX.key to sign with; empty: unsigned
  uint32_t epoch = 0;    // the signature trailer's security epoch
};

// What the command line asks for.
enum class Request { kPack, kInfo, kHelp, kVersion, kKeygen, kVerify };

struct Command {
  Request request = Request::kPack;
  PackPlan plan;      // kPack
  std::string image;  // kInfo: the image to describe; kVerify: the image to verify
  std::string key;    // kKeygen: the PREFIX; kVerify: the PREFIX.pub
};

// The entry names in index order.
extern const char* const kEntryNames[kImageEntryCount];
// Index of an entry name, or -1.
int entry_index(const std::string& name);
// Payloads are padded to a multiple of this many bytes. The update command
// is recorded with its exact size (the shell that runs it would stop at
// padding bytes); the next payload still starts at a multiple of the unit.
uint32_t padding_unit(int index);
// Whether entry `index` records its payload with the padding.
bool records_padding(int index);

const char* usage_text();

// Whether `date` is a real date from 2000/1/1 to one year after `today`.
bool date_in_range(uint32_t date, uint32_t today);

// 0 parsed, or cmdline::kExitUsage with one line in *error.
int parse_arguments(int argc, char** argv, uint32_t today, Command* command, std::string* error);
// Writes the image to plan.out through a temporary file beside it; 0, or
// cmdline::kExitFailure (cmdline::kExitUsage when the signing key is a
// public key) with one line in *error and nothing left at plan.out.
int write_image(const PackPlan& plan, std::string* error);
// The whole program; returns the exit status.
int run(int argc, char** argv);

}  // namespace mkupfw

#endif  // TOOLS_UPFW_PACK_H_
