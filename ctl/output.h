// Where upctl's answers go. Standard output carries only the answer, the
// text for people or with --json the JSON document: whatever the shared code
// prints on its way (the gate's and the run's trace lines) is sent to
// standard error until the answer is written. (The standard streams are the
// process's own, not the board's: they are redirected here directly.)
#ifndef CTL_OUTPUT_H_
#define CTL_OUTPUT_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace ctl {

constexpr int kJsonSchema = 1;

class Output {
 public:
  explicit Output(bool json);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool json() const { return json_; }
  // Writes the answer: the document (with "schema") in JSON mode, `text`
  // otherwise. False, after a message on standard error, when standard
  // output did not take all of it: the command then fails.
  bool answer(const nlohmann::json& document, const std::string& text);

 private:
  bool json_;
  int answer_fd_ = -1;  // the real standard output while it is redirected
};

// Both environment copies as loaded (CRC, flag, which is in use), for the
// answer and as a line of `text`; `unloaded` says what an environment that
// could not be loaded means to the command.
nlohmann::json environment_state(const char* unloaded, std::string* text);

// Fields of a journal line read back, whatever the line holds: the camera's
// build has no exceptions, so nothing here may throw on a field of another
// type than expected.
long long int_field(const nlohmann::json& object, const char* key, long long fallback);
std::string text_field(const nlohmann::json& object, const char* key);

// A word of a packed value and a hexadecimal CRC, as the texts show them.
std::string version_text(unsigned version);
std::string date_text(unsigned date);
std::string hex32(unsigned value);

}  // namespace ctl

#endif  // CTL_OUTPUT_H_
