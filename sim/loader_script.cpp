/*
 * Two tokenizers for boot-loader command lines, each a single pass over the characters.
 * parse_loader_script is the strict one: it hands the words of each finished command to
 * to_command, and the first form that does not fit refuses the whole text. split_boot_script does
 * not judge command names and keeps each word as literal and variable pieces, because values are
 * known only when a command runs; expand_words joins the pieces later through the caller's lookup.
 * Both collect into a local vector and move it out only on success, so a refused text leaves the
 * caller's vector empty.
 */
#include "sim/loader_script.h"

#include <string.h>

namespace sim {

namespace {

// Needs at least one word; end_command checks that before calling.
bool to_command(const std::vector<std::string>& words, LoaderCommand* command) {
  const std::string& verb = words[0];
  auto is_name = [](const std::string& n) {
    return !n.empty() && n.find('=') == std::string::npos;
  };
  if (verb == "setenv" && (words.size() == 2 || words.size() == 3) && is_name(words[1])) {
    command->kind = LoaderCommand::kSetenv;
    command->name = words[1];
    // The word count decides, not the text: "setenv a ''" has three words and sets an empty value,
    // while "setenv a" has two and deletes the variable.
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
    // The last word of a command has no blank after it, so it is still pending here.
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
      word.append(text, i + 1, close - i - 1);
      in_word = true;
      // Continues after the closing quote without ending the word, so text that touches the quotes
      // joins it.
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
  // The last command needs no ';' after it.
  if (!end_command()) return false;
  *commands = std::move(out);
  return true;
}

namespace {

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads a variable reference at text[*i] == '$' into `word`; false when no
// name follows.
bool read_reference(const std::string& text, size_t* i, LoaderWord* word) {
  // On success *i is left on the last character of the reference, which the caller's loop then
  // steps over: for "$ab;" end is 3 and *i becomes 2, for "${ab}" it is the '}' at 4.
  size_t at = *i + 1;
  const bool braced = at < text.size() && text[at] == '{';
  if (braced) ++at;
  size_t end = at;
  while (end < text.size() && name_character(text[end])) ++end;
  // An empty name covers "$", "$ " and "${}"; "${a-b}" fails because the name stops at '-' instead
  // of '}'.
  if (end == at || (braced && (end >= text.size() || text[end] != '}'))) return false;
  LoaderPiece piece;
  piece.variable = true;
  piece.text = text.substr(at, end - at);
  word->pieces.push_back(piece);
  *i = braced ? end : end - 1;
  return true;
}

std::string not_modelled(char c) {
  const std::string shown = c == '\n' ? "\\n" : c == '\0' ? "\\0" : std::string(1, c);
  return "'" + shown + "' is not modelled";
}

void add_literal(LoaderWord* word, char c) {
  // A literal after a reference needs a piece of its own, or it would be added to the variable's
  // name: "${part}x" gives two pieces.
  if (word->pieces.empty() || word->pieces.back().variable) word->pieces.emplace_back();
  word->pieces.back().text += c;
}

}  // namespace

bool split_boot_script(const std::string& text, std::vector<LoaderLine>* lines,
                       std::string* error) {
  lines->clear();
  std::vector<LoaderLine> out;
  LoaderLine line;
  LoaderWord word;
  bool in_word = false;
  auto end_word = [&]() {
    if (in_word) line.push_back(word);
    word = LoaderWord();
    in_word = false;
  };
  auto end_command = [&]() {
    end_word();
    if (!line.empty()) out.push_back(line);
    line.clear();
  };
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  bool in_double = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_double) {
      if (c == '"') {
        // Only the quoting ends here, not the word: "a b"c is one word.
        in_double = false;
      } else if (c == '$') {
        if (!read_reference(text, &i, &word)) return fail("a '$' without a variable name");
      } else if (c == '\\' || c == '\n' || c == '\0') {
        return fail(not_modelled(c));
      } else {
        add_literal(&word, c);
      }
      continue;
    }
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return fail("a quote is not closed");
      for (size_t k = i + 1; k < close; ++k) add_literal(&word, text[k]);
      // Set even for '', which adds no piece; expand_words relies on it to keep the empty word.
      word.quoted = true;
      in_word = true;
      i = close;
    } else if (c == '"') {
      in_double = true;
      word.quoted = true;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == ';') {
      end_command();
    } else if (c == '$') {
      if (!read_reference(text, &i, &word)) return fail("a '$' without a variable name");
      in_word = true;
    } else if (c == '\0' || strchr("\\#&|\n", c) != nullptr) {
      return fail(not_modelled(c));
    } else {
      add_literal(&word, c);
      in_word = true;
    }
  }
  if (in_double) return fail("a quote is not closed");
  end_command();
  *lines = std::move(out);
  return true;
}

std::vector<std::string> expand_words(
    const LoaderLine& line, const std::function<const std::string*(const std::string&)>& lookup) {
  std::vector<std::string> words;
  for (const LoaderWord& word : line) {
    std::string text;
    for (const LoaderPiece& piece : word.pieces) {
      if (!piece.variable) {
        text += piece.text;
      } else if (const std::string* value = lookup(piece.text)) {
        text += *value;
      }
    }
    // A value with blanks stays inside its word; it is not split again.
    if (!text.empty() || word.quoted) words.push_back(text);
  }
  return words;
}

}  // namespace sim
