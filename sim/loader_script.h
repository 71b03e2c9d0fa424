// The boot loader's shell, for the command lines the tool stores in
// altbootcmd: commands separated by ';' outside quotes, words separated by
// blanks, texts in single quotes taken literally up to the next quote.
#ifndef SIM_LOADER_SCRIPT_H_
#define SIM_LOADER_SCRIPT_H_

#include <string>
#include <vector>

namespace sim {

struct LoaderCommand {
  enum Kind { kSetenv, kSaveenv, kRun };
  Kind kind = kSaveenv;
  std::string name;        // setenv, run: the variable
  bool has_value = false;  // setenv: false deletes the variable
  std::string value;       // setenv
};

// Splits `text` into the commands "setenv NAME VALUE", "setenv NAME",
// "saveenv" and "run NAME" (empty commands are skipped). False, with
// nothing in `commands`, when the quotes are not closed, a command is of
// another form, or a word outside quotes holds a character the shell would
// give a meaning of its own ($ " \ # & |), none of which is modelled.
bool parse_loader_script(const std::string& text, std::vector<LoaderCommand>* commands);

}  // namespace sim

#endif  // SIM_LOADER_SCRIPT_H_
