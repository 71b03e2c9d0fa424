// upctl check: everything `update -u` would decide, and nothing written. The
// gate and the run are the tool's own code, run against an environment in a
// dry run: the stores they make change memory only, in the run's order, so
// that the first one that does not fit fails as it would on the board. The
// writer's walk is followed read-only over each job's device. Erases, page
// programs and unmounts cannot be known beforehand and are assumed to work.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/markers.h"
#include "ctl/commands.h"
#include "ctl/output.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/signed_image.h"
#include "parts/boot_switch.h"
#include "parts/security_floor.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "report/result_message.h"
#include "upgrade/boot_payload.h"
#include "upgrade/update_plan.h"

namespace ctl {

namespace {

// Builds one prediction twice over, as a JSON document and as plain text, and hands both to Output
// at the end. run_check takes the environment lock, turns the dry run on, then lets signature,
// security floor, gate and prediction run in that order, each one only while the code so far is 0.
// The helpers return their part of the JSON and append their lines to the shared text as a side
// effect, so the order in which run_check calls them is the order of the printed lines. The
// environment is reported while the dry run is still on, and is released once both forms are
// complete.
constexpr const char* kAssumption =
    "assumes that every erase, page program and unmount succeeds; nothing is written";

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a step is added. The return after it covers a value outside the listed ones.
const char* step_name(PredictedStep step) {
  switch (step) {
    case kStepNone:
      return "none";
    case kStepVerify:
      return "verify";
    case kStepHeader:
      return "header";
    case kStepPlan:
      return "plan";
    case kStepMarker:
      return "marker";
    case kStepWrite:
      return "write";
    case kStepRecord:
      return "record";
    case kStepBoot:
      return "boot";
  }
  return "none";
}

// The extra byte leaves room for a terminator after a name that fills its whole field. The result
// is returned by value, so the job line in run_check can take c_str() of it within one call.
std::string name_of(const ImageEntry& entry) {
  char name[kImageNameSize + 1];
  entry_name(entry, name);
  return name;
}

// Strips newlines and spaces from the end only, because the lines built here add their own
// newline: "refused \n" becomes "refused". The empty() test keeps back() off an empty string when
// the text is blank throughout. text must not be null.
std::string trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The signature's state: whether the board enforces signatures, whether the
// image is signed, by which key and with which security epoch, whether it
// verifies, and the floor the epoch must reach; as update -u decides it,
// before the gate.
nlohmann::json signature_json(const SignatureCheck& c, int code, const char* message,
                              std::string* text) {
  // Two hex digits for each byte of the key id, and the terminator.
  char id[2 * kKeyIdSize + 1];
  format_hex(c.key_id, kKeyIdSize, id);
  // A null here means unknown or not applicable, which is different from false: "signed" is null
  // when the image was not examined, and "valid" is null when signatures are not enforced or the
  // image has none.
  nlohmann::json doc = {
      {"enforced", c.enforced},
      {"keys", c.key_count},
      {"signed", c.examined ? nlohmann::json(c.signed_) : nlohmann::json(nullptr)},
      {"key_id", c.signed_ ? nlohmann::json(id) : nlohmann::json(nullptr)},
      {"key_file", c.key_path[0] != '\0' ? nlohmann::json(c.key_path) : nlohmann::json(nullptr)},
      {"valid", c.enforced && c.signed_ ? nlohmann::json(c.valid) : nlohmann::json(nullptr)},
      {"epoch", c.signed_ ? nlohmann::json(c.epoch) : nlohmann::json(nullptr)},
      {"floor", c.enforced ? nlohmann::json(security_floor()) : nlohmann::json(nullptr)},
      {"code", code},
      {"message", message}};
  // The label is padded to 13 columns, the width the report's other labels use, so the values line
  // up.
  std::string line = "signature    ";
  if (c.enforced) {
    line.append("enforced (");
    line.append(std::to_string(c.key_count));
    line.append(c.key_count == 1 ? " key): " : " keys): ");
  } else {
    line.append("not enforced (no key installed): ");
  }
  if (c.signed_) {
    line.append("signed by key ");
    line.append(id);
    if (c.key_path[0] != '\0') {
      line.append(" (");
      line.append(c.key_path);
      line.append(")");
    }
    if (c.enforced) {
      line.append(c.valid ? ", valid" : ", NOT valid");
    } else {
      line.append(", not checked");
    }
    line.append(", epoch ");
    line.append(std::to_string(c.epoch));
    if (c.enforced) {
      line.append(" (floor ");
      line.append(std::to_string(security_floor()));
      line.append(")");
    }
  } else if (c.examined) {
    line.append("unsigned");
  } else {
    line.append(c.enforced ? "not examined" : "the image cannot be read");
  }
  // The code can come from the floor check as well as from the signature, so a line may say
  // "valid" and still end in REFUSED.
  if (code != 0) {
    line.append("; REFUSED (");
    line.append(std::to_string(code));
    line.append("): ");
    line.append(trimmed(message));
  }
  text->append(line);
  text->append("\n");
  return doc;
}

// Lists the stores noted during the dry run, in their order. Each note is one store and may name
// several variables, separated by commas. first_failing stays null when every store fits.
nlohmann::json stores_json(std::string* text, nlohmann::json* first_failing) {
  const EnvSetNote* notes = nullptr;
  int count = env_set_notes(&notes);
  nlohmann::json list = nlohmann::json::array();
  std::string names;
  *first_failing = nullptr;
  for (int i = 0; i < count; ++i) {
    nlohmann::json variables = nlohmann::json::array();
    std::string all = notes[i].names;
    size_t at = 0;
    // The bound is <= so that the piece after the last comma is taken too. For "a,b" (size 3), at
    // goes 0, 2, 4: it pushes "a", then finds no comma and pushes "b", and 4 ends the loop. An
    // empty string gives one empty name.
    while (at <= all.size()) {
      size_t comma = all.find(',', at);
      if (comma == std::string::npos) comma = all.size();
      variables.push_back(all.substr(at, comma - at));
      at = comma + 1;
    }
    list.push_back({{"variables", variables}, {"fits", notes[i].result == 0}});
    // The null test keeps the first failure when later stores fail as well. The value is the
    // store's whole comma-separated string, not a single variable.
    if (notes[i].result != 0 && first_failing->is_null()) *first_failing = all;
    // A semicolon separates stores, since commas already separate the variables within one.
    if (i != 0) names.append("; ");
    names.append(all);
    if (notes[i].result != 0) names.append(" (does not fit)");
  }
  text->append("  would store ");
  text->append(names.empty() ? std::string("nothing") : names);
  text->append("\n");
  return list;
}

// The check's exit statuses.
constexpr int kCheckFails = 1;
// Used when the run would succeed but the attention list is not empty.
constexpr int kCheckNeedsPerson = 3;
// Returned when another run holds the environment lock, before anything is predicted, so it means
// neither success nor failure.
constexpr int kCheckCannotTell = 4;

// Adds one line to the text and returns the same facts as JSON. The nested braces become an
// object, not an array, because each inner pair starts with a string.
nlohmann::json attention_entry(const char* what, const std::string& why, std::string* text) {
  text->append("attention    ");
  text->append(what);
  text->append(": ");
  text->append(why);
  text->append("\n");
  return {{"what", what}, {"why", why}};
}

// Why the planned AI erasure happens.
std::string ai_erasure_reason(const UpdatePlan& plan) {
  char why[256];
  // The marker is looked at first, so when it exists it is the reason given, whatever the mask
  // says. The other branch is left with the mask as the reason, which holds because the caller
  // asks only when the plan erases without a payload.
  if (platform::current().access(kAiUpdateMarker, F_OK) == 0) {
    snprintf(why, sizeof(why),
             "erases the AI partition: %s asks for it and the image has no AI payload; the "
             "installed models are gone",
             kAiUpdateMarker);
  } else {
    snprintf(why, sizeof(why),
             "erases the AI partition: the image's AI mask 0x%llx does not name the running AI "
             "type (%s) and the image has no AI payload; the installed models are gone",
             static_cast<unsigned long long>(ai_mask_value(plan.header.ai_mask)), kAiTypeFile);
  }
  return why;
}

// What a person should look at before the run: the AI erasure, a boot
// loader rewrite, a kernel or root that would not boot from its partition.
nlohmann::json attention_json(const ImageFile& image, const UpdatePrediction& p,
                              std::string* text) {
  nlohmann::json list = nlohmann::json::array();
  const UpdatePlan& plan = p.plan;
  for (int i = 0; i < p.job_count; ++i) {
    const int slot = p.jobs[i].slot;
    const UpdateJob& job = p.jobs[i].job;
    // An AI job that does carry a payload matches none of the branches and adds no entry.
    if (slot == kEntryAi && plan.ai_erased_without_payload) {
      list.push_back(attention_entry(job.part_name, ai_erasure_reason(plan), text));
    } else if (slot == kEntryBld || slot == kEntryBld2) {
      list.push_back(attention_entry(
          job.part_name,
          "rewrites the boot loader, which has no second copy: a power cut while it is written "
          "leaves a board that does not start",
          text));
    } else if (slot == kEntryKer || slot == kEntryFs) {
      platform::Platform& os = platform::current();
      // Opened read-only, and closed by UniqueFd at the end of each pass, also when the pass ends
      // in continue.
      platform::UniqueFd device(os.open(job.device_path, O_RDONLY | O_CLOEXEC, 0));
      platform::MtdInfo info = {};
      if (!device.valid() || os.mtd_get_info(device.get(), &info) != 0) continue;
      char why[256];
      // There are three outcomes: a nonzero return means the question could not be answered, and
      // why is overwritten below; zero with text in why is a problem found; zero with why left
      // empty means nothing to report.
      if (upgrade::boot_payload_problem(image, slot, slot == kEntryFs, info, why, sizeof(why)) !=
          0) {
        snprintf(why, sizeof(why), "the payload cannot be read to tell whether it boots");
      }
      if (why[0] == '\0') continue;
      std::string reason = slot == kEntryKer ? "the kernel would not boot: "
                                             : "the root file "
                                               "system would not "
                                               "boot: ";
      list.push_back(attention_entry(job.part_name, reason + why, text));
    }
  }
  return list;
}

}  // namespace

// refused holds the result of the signature and floor checks, while code holds the result of the
// whole run and decides the exit status. They are kept apart because the report names a different
// failed step for each.
int run_check(const char* image, bool json) {
  Output out(json);
  nlohmann::json doc;
  std::string text;
  doc["command"] = "check";
  doc["image"] = image;
  doc["assumption"] = kAssumption;
  text += std::string("check of update -u ") + image + "\n  " + kAssumption + "\n";

  // Only a lock held elsewhere ends the check here. After any other load failure it goes on, and
  // the environment section reports that stores fail. errno is read only when the load has failed,
  // directly after it.
  if (env_load_locked(kEnvLockTry) != 0 && errno == EWOULDBLOCK) {
    // This path returns before the dry run is switched on and without env_release, since the lock
    // belongs to the other run.
    doc["locked"] = true;
    doc["verdict"] = {{"ok", false},
                      {"exit", kCheckCannotTell},
                      {"code", nullptr},
                      {"message", "the environment is locked by another run"}};
    text += "verdict      unknown: the environment is locked by another run\n";
    out.answer(doc, text);
    return kCheckCannotTell;
  }
  doc["locked"] = false;
  // Must come before the first step that may store a variable; it is switched off again once the
  // report is built.
  env_set_dry_run(true);

  // The image is opened once, as update -u opens it, for every step below.
  ImageFile file;
  image_open_for_run(image, &file);
  // One buffer shared by the signature, gate and prediction steps. The JSON copies its text when
  // each section is made, so a later step can overwrite it, and the verdict shows what the last
  // one left.
  char message[kMessageBufferSize] = {};
  SignatureCheck signature;
  int refused = enforce_image_signature(&file, message, &signature);
  // Without enforcement this only fills in the details for the report; refused is left as it is.
  if (!signature.enforced) inspect_image_signature(file, &signature);
  // Right after the signature, as update -u checks it.
  if (refused == 0 && signature.valid) refused = check_security_floor(file, message);
  doc["signature"] = signature_json(signature, refused, message, &text);

  // Starts from the refusal so that the verdict carries its code when the gate is skipped.
  int code = refused;
  char line[256];
  if (refused == 0) {
    code = check_img_compat(file, message);
    doc["gate"] = {{"code", code}, {"message", message}};
    snprintf(line, sizeof(line), "gate         %s (%d)%s%s\n", code == 0 ? "accepted" : "REFUSED",
             code, code == 0 ? "" : ": ", trimmed(message).c_str());
    text += line;
  } else {
    doc["gate"] = nullptr;  // update -u stops before the gate
  }

  // Static storage keeps the structure off the stack, but makes the function non-reentrant. Only
  // the branch that calls UPFW_predict_update reads it.
  static UpdatePrediction p;
  // Both keep these empty values unless the prediction returns 0.
  nlohmann::json attention = nlohmann::json::array();
  nlohmann::json final_switch = nullptr;
  if (refused != 0) {
    // Every path past the lock sets payloads and plan, so a reader of the JSON finds the same keys
    // whatever the outcome.
    doc["payloads"] = nlohmann::json::array();
    doc["plan"] = nullptr;
    // A steering file that is not root's, or a security epoch below the
    // floor, refuses the image right after its signature verified.
    doc["failed_step"] = refused == kUnsafeInput  ? "steering"
                         : refused == kBelowFloor ? "floor"
                                                  : "signature";
  } else if (code == 0) {
    code = UPFW_predict_update(&file, &p);
    // Replaces the gate's text, so that the message in the verdict belongs to the predicted code.
    result_message(code, message);

    nlohmann::json payloads = nlohmann::json::array();
    // One space short of the other labels, because each word appended below starts with its own
    // space.
    std::string crc_line = "payloads    ";
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      if (!p.crc[slot].checked) continue;
      payloads.push_back({{"slot", slot},
                          {"name", p.crc[slot].name},
                          {"crc_ok", p.crc[slot].ok},
                          {"crc", hex32(p.crc[slot].computed)}});
      char word[32];
      snprintf(word, sizeof(word), " %s %s", p.crc[slot].name, p.crc[slot].ok ? "ok" : "BAD");
      crc_line.append(word);
    }
    doc["payloads"] = payloads;
    text += crc_line + (payloads.empty() ? " none checked\n" : "\n");

    const UpdatePlan& plan = p.plan;
    nlohmann::json jobs = nlohmann::json::array();
    if (p.step != kStepVerify && p.step != kStepHeader) {
      if (plan.bank == 1 || plan.bank == 2) {
        // 3 - bank gives the other bank: 1 becomes 2, and 2 becomes 1.
        snprintf(line, sizeof(line), "plan         running bank %d, writes bank %d\n", plan.bank,
                 3 - plan.bank);
      } else {
        snprintf(line, sizeof(line), "plan         the running bank is not known\n");
      }
      text += line;
    }
    for (int i = 0; i < p.job_count; ++i) {
      const JobPrediction& j = p.jobs[i];
      const bool ai_erase = j.slot == kEntryAi && plan.ai_erased_without_payload;
      nlohmann::json bad = nlohmann::json::array();
      // bad_count may be larger than the number of blocks kept in the array, so the loop stops at
      // whichever is smaller. The text line prints the full count.
      for (uint32_t b = 0; b < j.fit.bad_count && b < upgrade::kWalkBadBlocks; ++b)
        bad.push_back(j.fit.bad[b]);
      jobs.push_back({{"slot", j.slot},
                      {"name", name_of(plan.header.entries[j.slot])},
                      {"partition", j.job.part_name},
                      {"device", j.job.device_path},
                      {"bytes", j.job.size},
                      {"version", version_text(j.job.version)},
                      {"date", date_text(j.job.date)},
                      {"pages", j.fit.pages},
                      {"pages_left_erased", j.fit.pages_left_erased},
                      {"good_blocks", j.fit.good_blocks},
                      {"bad_blocks", bad},
                      {"fits", j.fit.code == 0},
                      {"writer_code", j.fit.code},
                      {"record_fits", j.record_code == 0},
                      {"erases_ai_without_payload", ai_erase}});
      // The longest text is the writer code form: 26 characters, up to 11 for a 32-bit code, and
      // the closing parenthesis make 38, plus the terminator.
      char fit[48];
      if (j.fit.code == 0) {
        snprintf(fit, sizeof(fit), "fits, %u bad blocks", j.fit.bad_count);
      } else {
        snprintf(fit, sizeof(fit), "does NOT fit (writer code %d)", j.fit.code);
      }
      snprintf(line, sizeof(line), "  slot %d %-5s -> %-5s %-11s %10u bytes  %s%s\n", j.slot,
               name_of(plan.header.entries[j.slot]).c_str(), j.job.part_name, j.job.device_path,
               j.job.size, fit,
               ai_erase ? "; ERASES the AI partition: the image has no AI payload" : "");
      text += line;
    }
    // A run that stops at the payloads' CRC or the header plans nothing.
    if (p.step == kStepVerify || p.step == kStepHeader) {
      doc["plan"] = nullptr;
    } else {
      // A bank that is neither 1 nor 2 (a network root) has no other bank.
      const bool known = plan.bank == 1 || plan.bank == 2;
      // Also filled when a later step fails, so that the jobs show which one does not fit.
      doc["plan"] = {
          {"running_bank", known ? nlohmann::json(plan.bank) : nlohmann::json(nullptr)},
          {"target_bank", known ? nlohmann::json(3 - plan.bank) : nlohmann::json(nullptr)},
          {"jobs", jobs},
          {"erases_ai_without_payload", plan.ai_erased_without_payload}};
    }
    doc["failed_step"] = step_name(p.step);
    // A run that would fail gets no attention list or final switch; its exit status is 1 in any
    // case.
    if (code == 0) {
      attention = attention_json(file, p, &text);
      // The dry run's environment holds what the final switch stored.
      final_switch = {{"bootargs", plan.table.bootargs},
                      {"bootcmd", plan.table.bootcmd},
                      {"fallback_armed", boot_fallback_armed()}};
      text += std::string("boot         bootargs \"") + plan.table.bootargs + "\"\n" +
              "             bootcmd \"" + plan.table.bootcmd + "\"\n" +
              (boot_fallback_armed() ? "             a fallback to the running bank is armed\n"
                                     : "             no fallback is armed\n");
    }
  } else {
    // Refused by the gate: no payload is checked and nothing is planned.
    doc["payloads"] = nlohmann::json::array();
    doc["plan"] = nullptr;
    doc["failed_step"] = "gate";
  }

  // This assignment creates the object that the two lines after it add to, so it has to come
  // first.
  doc["environment"] = environment_state("not loaded: every store the run makes fails", &text);
  nlohmann::json first_failing;
  doc["environment"]["stores"] = stores_json(&text, &first_failing);
  doc["environment"]["first_failing_store"] = first_failing;

  doc["attention"] = attention;
  doc["final_switch"] = final_switch;
  // Failure outranks attention: a nonzero code gives 1, code 0 gives 0 with an empty list and 3
  // otherwise. With 3, the verdict's "ok" is still true.
  const int exit_status = code != 0 ? kCheckFails : attention.empty() ? 0 : kCheckNeedsPerson;
  doc["verdict"] = {{"ok", code == 0}, {"exit", exit_status}, {"code", code}, {"message", message}};
  if (code == 0 && !attention.empty()) {
    text +=
        std::string("verdict      update -u would succeed, but needs a person (see attention): ") +
        trimmed(message) + "\n";
  } else if (code == 0) {
    text += std::string("verdict      update -u would succeed: ") + trimmed(message) + "\n";
  } else {
    snprintf(line, sizeof(line), "verdict      update -u would FAIL with %d (0x%x): %s\n", code,
             static_cast<unsigned>(code), trimmed(message).c_str());
    text += line;
  }
  // Nothing below reads the environment, as doc and text are complete. The lock is given up last,
  // after the dry run has ended.
  env_set_dry_run(false);
  end_signed_run();
  env_release();
  // A report that could not be delivered gives 1, even when the prediction was success.
  if (!out.answer(doc, text)) return kCheckFails;
  return exit_status;
}

}  // namespace ctl
