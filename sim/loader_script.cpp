/*
 * Turns one boot loader command line into a list of typed commands, or refuses the line as a
 * whole. A single pass gathers characters into a word and words into a command; each ';' and the
 * end of the text hand the collected words to to_command, which checks verb, word count and name.
 * Commands gather in a local list that is moved to the caller only after the last one is accepted.
 */
#include "sim/loader_script.h"

#include <string.h>

namespace sim {

namespace {

// Needs at least one word, since words[0] is read unchecked; end_command returns early when there
// are none.
bool to_command(const std::vector<std::string>& words, LoaderCommand* command) {
  const std::string& verb = words[0];
  auto is_name = [](const std::string& n) {
    return !n.empty() && n.find('=') == std::string::npos;
  };
  if (verb == "setenv" && (words.size() == 2 || words.size() == 3) && is_name(words[1])) {
    command->kind = LoaderCommand::kSetenv;
    command->name = words[1];
    command->has_value = words.size() == 3;
    if (command->has_value) command->value = words[2];
    return true;
  }
  if (verb == "saveenv" && words.size() == 1) {
    command->kind = LoaderCommand::kSaveenv;
    return true;
  }
  if (verb == "run" && words.size() == 2 && is_name(words[1])) {
    command->kind = LoaderCommand::kRun;
    command->name = words[1];
    return true;
  }
  return false;
}

}  // namespace

bool parse_loader_script(const std::string& text, std::vector<LoaderCommand>* commands) {
  commands->clear();
  std::vector<LoaderCommand> out;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // also true for an empty quoted text
  auto end_word = [&]() {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_command = [&]() -> bool {
    end_word();
    if (words.empty()) return true;
    LoaderCommand command;
    if (!to_command(words, &command)) return false;
    out.push_back(command);
    words.clear();
    return true;
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return false;
      // Appends to the current word instead of starting one, so quoted and plain parts join. For
      // 'ab' opening at i = 0, close is 3 and 3 - 0 - 1 = 2 characters are taken.
      word.append(text, i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == ';') {
      if (!end_command()) return false;
    } else if (c == '\0' || strchr("$\"\\#&|\n", c) != nullptr) {
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (!end_command()) return false;
  *commands = std::move(out);
  return true;
}

}  // namespace sim
