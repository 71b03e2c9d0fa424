// The boot loader's shell: the command lines the tool stores in altbootcmd
// (commands separated by ';' outside quotes, words separated by blanks,
// texts in single quotes taken literally up to the next quote), and the
// boot commands it runs, whose variables are expanded as each command runs.
#ifndef SIM_LOADER_SCRIPT_H_
#define SIM_LOADER_SCRIPT_H_

#include <functional>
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

// A word of a boot command as written: literal pieces and variable
// references ($name, ${name}), expanded when the command runs.
struct LoaderPiece {
  bool variable = false;
  std::string text;  // the literal text, or the variable's name
};
struct LoaderWord {
  std::vector<LoaderPiece> pieces;
  bool quoted = false;  // a quoted word stays a word when it expands to nothing
};
using LoaderLine = std::vector<LoaderWord>;

// Splits a boot script into its commands: ';' outside quotes ends a command,
// blanks end a word, '...' is literal, "..." keeps blanks and expands, and
// $name or ${name} outside single quotes refers to a variable (a name of
// letters, digits and '_'). Empty commands are skipped. False, with
// `error` set and nothing in `lines`, for a quote not closed, a '$' without
// a name, or a character outside quotes whose meaning is not modelled
// (\ # & | and line ends).
bool split_boot_script(const std::string& text, std::vector<LoaderLine>* lines, std::string* error);

// The words of a command with its variables expanded by `lookup` (nullptr:
// not set, which expands to nothing); an unquoted word that expands to
// nothing is no word.
std::vector<std::string> expand_words(
    const LoaderLine& line, const std::function<const std::string*(const std::string&)>& lookup);

}  // namespace sim

#endif  // SIM_LOADER_SCRIPT_H_
