#include "common/bank_digit.h"

#include <string.h>

namespace {

constexpr char kKernelMarker[] = "ker";
constexpr char kRootMarker[] = "=fs";
constexpr char kUbiParameter[] = "ubi.mtd";  // the name before the root marker's '='
constexpr size_t kMarkerLength = 3;
constexpr size_t kUbiLength = sizeof(kUbiParameter) - 1;

// What bounds a word of a boot text.
bool word_edge(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == ';' || c == '\'' || c == '"';
}

bool bank_character(char c) { return c == '1' || c == '2'; }

bool starts_word(const char* text, const char* at) { return at == text || word_edge(at[-1]); }

// "ker1" or "ker2" as a whole word at `at` (which holds "ker").
bool kernel_word(const char* text, const char* at) {
  return starts_word(text, at) && bank_character(at[kMarkerLength]) &&
         word_edge(at[kMarkerLength + 1]);
}

// The "=fs" at `at` is the '=' of a parameter "ubi.mtd=".
bool ubi_parameter(const char* text, const char* at) {
  if (static_cast<size_t>(at - text) < kUbiLength) return false;
  const char* name = at - kUbiLength;
  return strncmp(name, kUbiParameter, kUbiLength) == 0 && starts_word(text, name);
}

// "ubi.mtd=fs1" or "ubi.mtd=fs2" as a whole parameter (its value may go on
// after a comma) at the "=fs" at `at`.
bool ubi_bank_parameter(const char* text, const char* at) {
  const char after = at[kMarkerLength + 1];
  return ubi_parameter(text, at) && bank_character(at[kMarkerLength]) &&
         (word_edge(after) || after == ',');
}

// The first occurrence of `marker`, unless `first_is_right` rejects it and
// `later_is_right` accepts a later one: the character after the marker that
// is taken, or nullptr.
const char* selector(const char* text, const char* marker,
                     bool (*first_is_right)(const char*, const char*),
                     bool (*later_is_right)(const char*, const char*)) {
  if (text == nullptr) return nullptr;
  const char* first = strstr(text, marker);
  if (first == nullptr) return nullptr;
  if (!first_is_right(text, first)) {
    for (const char* at = strstr(first + 1, marker); at != nullptr; at = strstr(at + 1, marker)) {
      if (later_is_right(text, at)) return at + kMarkerLength;
    }
  }
  return first + kMarkerLength;
}

int bank_at(const char* digit) {
  if (digit == nullptr) return 0;
  return *digit == '1' ? 1 : *digit == '2' ? 2 : 0;
}

}  // namespace

const char* kernel_bank_digit(const char* bootcmd) {
  return selector(bootcmd, kKernelMarker, kernel_word, kernel_word);
}

const char* root_bank_digit(const char* bootargs) {
  return selector(bootargs, kRootMarker, ubi_parameter, ubi_bank_parameter);
}

int kernel_bank_of(const char* bootcmd) { return bank_at(kernel_bank_digit(bootcmd)); }

int root_bank_of(const char* bootargs) { return bank_at(root_bank_digit(bootargs)); }
