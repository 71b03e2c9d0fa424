// The boot loader's command lines: the forms the tool writes into
// altbootcmd, and everything else refused.
#include "sim/loader_script.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// A command as text: "setenv NAME [VALUE]" with the value in brackets,
// "saveenv", "run NAME".
std::string show(const sim::LoaderCommand& c) {
  switch (c.kind) {
    case sim::LoaderCommand::kSetenv:
      return "setenv " + c.name + (c.has_value ? " [" + c.value + "]" : std::string());
    case sim::LoaderCommand::kSaveenv:
      return "saveenv";
    case sim::LoaderCommand::kRun:
      return "run " + c.name;
  }
  return "?";
}

TEST(LoaderScript, SplitsTheToolsFormsIntoCommands) {
  struct Case {
    const char* text;
    std::vector<std::string> commands;
  } cases[] = {
      {"setenv bootargs 'mem=256M ubi.mtd=fs1 rw'; setenv bootcmd 'nand read 0x82000000 ker1 "
       "0x400000; bootm 0x82000000'; setenv upgrade_available; setenv bootcount; saveenv; run "
       "bootcmd",
       {"setenv bootargs [mem=256M ubi.mtd=fs1 rw]",
        "setenv bootcmd [nand read 0x82000000 ker1 0x400000; bootm 0x82000000]",
        "setenv upgrade_available", "setenv bootcount", "saveenv", "run bootcmd"}},
      // Unquoted texts, blanks and tabs around commands, empty commands.
      {"  setenv a b;saveenv ;\t run  x ;; ", {"setenv a [b]", "saveenv", "run x"}},
      // An empty quoted text is a value; quoted and plain parts make one word.
      {"setenv a ''; setenv b x'y z'w", {"setenv a []", "setenv b [xy zw]"}},
      // Inside quotes everything is literal up to the next quote.
      {"setenv a 'x;$\"\\#&|\ty'", {"setenv a [x;$\"\\#&|\ty]"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<sim::LoaderCommand> commands;
    ASSERT_TRUE(sim::parse_loader_script(c.text, &commands)) << c.text;
    std::vector<std::string> shown;
    for (const auto& command : commands) shown.push_back(show(command));
    EXPECT_EQ(shown, c.commands) << c.text;
  }
}

TEST(LoaderScript, RefusesEveryOtherForm) {
  for (const char* text : {
           "setenv bootargs 'mem=256M",        // quote not closed
           "setenv a b c",                     // a value of several words
           "setenv", "setenv =x y",            // no name, a name with '='
           "saveenv now", "run", "run a b",    // arguments where none or one go
           "boot", "reset; run bootcmd",       // other commands
           "setenv a $b", "setenv a \"b c\"",  // expansion, double quotes
           "setenv a b\\;c", "setenv a b # note", "run a && run b", "run a || reset",
           "setenv a b\nrun bootcmd",  // a second line
       }) {
    std::vector<sim::LoaderCommand> commands(1);
    EXPECT_FALSE(sim::parse_loader_script(text, &commands)) << text;
    EXPECT_TRUE(commands.empty()) << text;
  }
}

// The words of each command of a boot script once expanded, "|" between
// commands.
std::string expanded(const std::string& script, const std::map<std::string, std::string>& vars) {
  std::vector<sim::LoaderLine> lines;
  std::string error;
  if (!sim::split_boot_script(script, &lines, &error)) return "error: " + error;
  auto lookup = [&](const std::string& name) -> const std::string* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
  };
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += " | ";
    std::string words;
    for (const auto& w : sim::expand_words(line, lookup)) words += (words.empty() ? "" : ",") + w;
    out += words;
  }
  return out;
}

TEST(LoaderScript, BootScriptsExpandTheirVariablesAsTheyRun) {
  const std::map<std::string, std::string> vars = {
      {"kernel_addr", "0x82000000"}, {"part", "ker1"}, {"blank", "a b"}};
  const std::pair<const char*, const char*> cases[] = {
      {"nand read ${kernel_addr} ker1 0x400000; bootm $kernel_addr",
       "nand,read,0x82000000,ker1,0x400000 | bootm,0x82000000"},
      {"nand read 0x1 ${part}x 4", "nand,read,0x1,ker1x,4"},
      // Single quotes keep "$" literal; double quotes keep blanks and expand.
      {"setenv a '${part}'; setenv b \"${blank} ${part}\"", "setenv,a,${part} | setenv,b,a b ker1"},
      // An unset variable expands to nothing: no word unless quoted.
      {"run ${unset} x; setenv c \"${unset}\"", "run,x | setenv,c,"},
      {" ; ;", ""},
      // What the shell would do otherwise is not modelled.
      {"setenv a b\\;c", "error: '\\' is not modelled"},
      {"run a || reset", "error: '|' is not modelled"},
      {"setenv a $", "error: a '$' without a variable name"},
      {"setenv a ${part", "error: a '$' without a variable name"},
      {"setenv a \"b", "error: a quote is not closed"},
      {"setenv a 'b", "error: a quote is not closed"},
      {"run a\nrun b", "error: '\\n' is not modelled"},
  };
  for (const auto& [script, words] : cases) EXPECT_EQ(expanded(script, vars), words) << script;
}

}  // namespace
