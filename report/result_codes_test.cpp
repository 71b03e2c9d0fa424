#include "common/result_codes.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "report/result_message.h"

namespace {

std::string message_of(int32_t code) {
  char buffer[256];
  memset(buffer, 'X', sizeof(buffer));
  result_message(code, buffer);
  return buffer;
}

std::string error_code_text(int32_t code) {
  char text[32];
  snprintf(text, sizeof(text), "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
  return text;
}

// Every constant the header declares ("constexpr int kName = value;" or
// the same with uint32_t), by name, read from its source.
std::map<std::string, long long> declared_constants() {
  std::ifstream in(UPDATE_SOURCE_DIR "/common/result_codes.h");
  std::map<std::string, long long> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string constexpr_word, type, name, equals, value;
    if (!(words >> constexpr_word >> type >> name >> equals >> value)) continue;
    if (constexpr_word != "constexpr" || (type != "int" && type != "uint32_t") || equals != "=" ||
        name.rfind('k', 0) != 0 || value.empty() || value.back() != ';') {
      continue;
    }
    value.pop_back();
    found[name] = std::stoll(value, nullptr, 0);
  }
  return found;
}

TEST(ResultCodes, EveryConstantHasOneRowOfItsOwn) {
  const auto declared = declared_constants();
  ASSERT_FALSE(declared.empty()) << "common/result_codes.h not read";
  std::set<std::string> names;
  std::set<int> codes;
  for (const ResultCodeInfo& info : kResultCodeTable) {
    EXPECT_TRUE(names.insert(info.name).second) << "two rows for " << info.name;
    EXPECT_TRUE(codes.insert(info.code).second) << "two rows for the code " << info.code;
    auto it = declared.find(info.name);
    ASSERT_NE(it, declared.end()) << "a row for " << info.name << ", which the header lacks";
    EXPECT_EQ(it->second, info.code) << info.name;
    EXPECT_NE(info.meaning[0], '\0') << info.name;
    EXPECT_NE(info.action[0], '\0') << info.name;
    // Only a run's result has a message of the table.
    if (info.message != nullptr) {
      EXPECT_EQ(info.kind, ResultKind::kRun) << info.name;
    }
  }
  for (const auto& [name, value] : declared) {
    EXPECT_EQ(names.count(name), 1u) << name << " = " << value << " has no row in the table";
  }
}

// The message of every code is its row's, and a code without a row (or
// without a message in it) gets the ErrCode form.
TEST(ResultCodes, MessagesAreTheTableRows) {
  std::map<int, std::string> texts;
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind == ResultKind::kRun && info.message != nullptr) {
      texts[info.code] = std::string(info.message) + "\n";
    }
  }
  EXPECT_EQ(texts.size(), 16u) << "the fourteen texts of the update run, -32 and -54";
  for (int32_t code = -300; code <= 0x1000; ++code) {
    auto it = texts.find(code);
    EXPECT_EQ(message_of(code), it != texts.end() ? it->second : error_code_text(code)) << code;
  }
}

TEST(ResultCodes, CompositeCodes) {
  struct Case {
    int step;
    bool write_failed;
    uint32_t bit;
    int code;
  } cases[] = {
      {kDoesNotFit, true, kKernelBit, 0xA07},
      {kPageWriteFailed, true, kRootFsBit, 0xC0A},
      {kPartiallyWritten, true, kKernelBit, 0xA0B},
      {kReadBackCrcMismatch, false, kRootFsBit, 0x40E},
      {kDeviceOpenFailed, true, kAiBit, 0x882},
      {kNoPartitionRecord, false, kBootLoaderBit, 0x10F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(composite_code(c.step, c.write_failed, c.bit), c.code) << c.step;
  }
  // A step code never reaches into the bits, so every composite code names
  // its step, its partition and whether the write failed.
  for (const ResultCodeInfo& info : kResultCodeTable) {
    if (info.kind == ResultKind::kStep) {
      EXPECT_LT(info.code, static_cast<int>(kAiBit)) << info.name;
    }
  }
}

}  // namespace
