// result-codes: prints the table of common/result_codes.h as the
// documentation's page (--markdown, doc/result-codes.md), as the RESULT
// CODES section of update's manual page (--roff), or one code a line
// (--list: the code in decimal, a tab and its name). A build tool, not
// installed.
#include <stdio.h>
#include <string.h>

#include <string>

#include "common/result_codes.h"

namespace {

// The exit status the parent of update sees for a code.
int exit_status(int code) { return static_cast<int>(static_cast<uint32_t>(code) & 0xFFu); }

// The message of an update run's code, as its log holds it.
std::string run_message(const ResultCodeInfo& info) {
  // The entry's own logged text wins, then its message, then the generic ErrCode form. The cast
  // shows a negative code as its 32-bit pattern: -1 gives ErrCode(0xffffffff). The backquotes mark
  // code in Markdown and become double quotes in roff().
  if (info.logged != nullptr) return info.logged;
  // Holds a message of up to 61 characters beside the two backquotes and the terminator; snprintf
  // cuts a longer one.
  char text[64];
  if (info.message != nullptr) {
    snprintf(text, sizeof(text), "`%s`", info.message);
  } else {
    snprintf(text, sizeof(text), "`ErrCode(0x%08x) `", static_cast<uint32_t>(info.code));
  }
  return text;
}

// A negative code comes out as eight digits, -1 as 0xFFFFFFFF, which with the prefix and
// terminator takes 11 of the 16 bytes.
std::string hex(int code) {
  char text[16];
  snprintf(text, sizeof(text), "0x%X", static_cast<uint32_t>(code));
  return text;
}

// Goes through the table once per kind, so the sections have a fixed order while the rows inside
// each keep the order of the table. A new entry needs no change here as long as its kind is one of
// those printed.
void print_markdown() {
  printf(
      "# Result codes\n"
      "\n"
      "<!-- Made from common/result_codes.h by `result-codes --markdown` (a build tool:\n"
      "`build/release/bin/result-codes --markdown > doc/result-codes.md`); the test\n"
      "result_codes_doc fails when this page and the header differ. -->\n"
      "\n"
      "What `update` logs in `/mnt/nand/upfw.log` (the code as decimal text, then\n"
      "the message) and exits with: the parent process sees the code's low 8 bits.\n"
      "A code below 0 means that nothing was written to a partition and the board\n"
      "still boots the bank it runs (the gate may have stored `chipinfo`).\n"
      "\n"
      "## The codes of a run\n"
      "\n"
      "| Code | Exit | Name | Message logged | What happened | What to do |\n"
      "|---|---|---|---|---|---|\n");
  // The texts go into the cells as they are, so a vertical bar or a line break in one of them
  // would break the row.
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kRun) continue;
    printf("| %d | %d | `%s` | %s | %s | %s |\n", info.code, exit_status(info.code), info.name,
           run_message(info).c_str(), info.meaning, info.action);
  }
  // The two examples are computed from the constants, so the numbers in the prose follow the
  // header. The second argument says whether the write failed and adds kWriteFailedBit.
  const int example = composite_code(kPageWriteFailed, true, kRootFsBit);
  const int second = composite_code(kReadBackCrcMismatch, false, kKernelBit);
  // The arguments at the end must match the placeholders in order: the write bit, then
  // hexadecimal, decimal and exit status for each example. A percent sign meant for the page is
  // doubled. The strings made by hex() live until the call returns, so their c_str() pointers stay
  // valid.
  printf(
      "\n"
      "## Composite codes\n"
      "\n"
      "A failed partition job ends the run with the failing step's own code,\n"
      "plus %s (`kWriteFailedBit`) when the write failed (without it, the\n"
      "read-back or the record store failed), plus the partition's bit. Such a\n"
      "code has no message of its own: the log holds it in decimal and the\n"
      "message `ErrCode(0x%%08x) `. For example %s (%d, exit %d) is a page\n"
      "program that failed in the root file system, and %s (%d, exit %d) a\n"
      "kernel whose read-back CRC-32 differs. The jobs before the failing one\n"
      "are written and recorded; `bootargs` and `bootcmd` are unchanged.\n"
      "\n"
      "| Bit | Name | What it says | What to do |\n"
      "|---|---|---|---|\n",
      hex(static_cast<int>(kWriteFailedBit)).c_str(), hex(example).c_str(), example,
      exit_status(example), hex(second).c_str(), second, exit_status(second));
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kBit) continue;
    // Bits are shown in hexadecimal, where their place in a composite code can be seen; the step
    // codes below are decimal.
    printf("| %s | `%s` | %s | %s |\n", hex(info.code).c_str(), info.name, info.meaning,
           info.action);
  }
  printf(
      "\n"
      "| Step code | Name | What happened | What to do |\n"
      "|---|---|---|---|\n");
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kStep) continue;
    printf("| %d | `%s` | %s | %s |\n", info.code, info.name, info.meaning, info.action);
  }
  printf(
      "\n"
      "## Other codes\n"
      "\n"
      "Results of single operations that are not a run's result.\n"
      "\n"
      "| Code | Name | What happened | What to do |\n"
      "|---|---|---|---|\n");
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kOther) continue;
    printf("| %d | `%s` | %s | %s |\n", info.code, info.name, info.meaning, info.action);
  }
}

// Text set literally in a manual page: backslashes and minus signs escaped.
std::string roff(const std::string& text) {
  // Builds a new string in one pass, so the backslashes it adds are not escaped again. The text
  // "-3 (exit 253)" becomes "\-3 (exit 253)".
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '`') {
      out += '"';
    } else {
      out += c;
    }
  }
  // A line that starts with a control character is guarded.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// One code: its head line, then its name and meaning, what is logged (for a
// run's result) and what to do.
void print_roff_entry(const char* head, const ResultCodeInfo& info, const char* logged) {
  // .TP takes the next line as the entry's tag, so the .B line must follow it directly. The name
  // starts an output line, where the guard added by roff() matters. Each text gets its full stop
  // here.
  printf(".TP\n.B %s\n%s: %s.\n", roff(head).c_str(), roff(info.name).c_str(),
         roff(info.meaning).c_str());
  // Bits, steps and other codes pass nullptr, as they have no logged message of their own to show.
  if (logged != nullptr) printf(".br\nLogged: %s.\n", roff(logged).c_str());
  printf(".br\nWhat to do: %s.\n", roff(info.action).c_str());
}

// One pass per kind, as in print_markdown(), but only a run's codes have their exit status in the
// head line.
void print_roff() {
  printf(
      ".SH RESULT CODES\n"
      "A run leaves its result code and message in /mnt/nand/upfw.log and exits with the\n"
      "code, of which the parent process sees the low 8 bits (the exit status in\n"
      "parentheses below).\n");
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kRun) continue;
    char head[32];
    // For -1 the head is "-1 (exit 255)". The longest possible, for the smallest int, takes 22
    // characters and fits.
    snprintf(head, sizeof(head), "%d (exit %d)", info.code, exit_status(info.code));
    print_roff_entry(head, info, run_message(info).c_str());
  }
  // This text is a format string although it has no arguments, so the percent sign of the ErrCode
  // message still has to be doubled.
  printf(
      ".PP\n"
      "A failed partition job ends the run with a composite code: the step code below,\n"
      "0x800 when the write failed (without it, the read-back or the record), and the\n"
      "partition's bit. It is logged in decimal with the message ErrCode(0x%%08x), and the\n"
      "exit status is the step code.\n");
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kBit) continue;
    print_roff_entry(hex(info.code).c_str(), info, nullptr);
  }
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kStep) continue;
    char head[16];
    snprintf(head, sizeof(head), "%d", info.code);
    print_roff_entry(head, info, nullptr);
  }
  printf(".PP\nNot a run's result, but an operation's:\n");
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind != ResultKind::kOther) continue;
    char head[16];
    snprintf(head, sizeof(head), "%d", info.code);
    print_roff_entry(head, info, nullptr);
  }
}

// Lists the whole table in its own order without sorting by kind. Bits are printed in hexadecimal
// and the rest in decimal, so a reader of the list has to accept both.
void print_list() {
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind == ResultKind::kBit) {
      printf("%s\t%s\n", hex(info.code).c_str(), info.name);
    } else {
      printf("%d\t%s\n", info.code, info.name);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--markdown") == 0) {
    print_markdown();
  } else if (argc == 2 && strcmp(argv[1], "--roff") == 0) {
    print_roff();
  } else if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    print_list();
  } else {
    // The usage goes to stderr, which keeps it out of a page made by redirecting stdout.
    fputs("usage: result-codes --markdown | --roff | --list\n", stderr);
    return 2;
  }
  return 0;
}
