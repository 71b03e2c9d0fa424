/*
 * Pins result_message() to literal texts, compared byte for byte with their spelling and final
 * newline. They are written out here instead of being taken from the table, so an accidental edit
 * of a table text fails the test.
 */
#include "report/result_message.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

std::string message_of(int32_t code) {
  char buffer[256];
  // The filler makes a missing terminator or an unwritten buffer show up as stray X characters.
  memset(buffer, 'X', sizeof(buffer));
  result_message(code, buffer);
  return buffer;
}

TEST(ResultMessage, CodesOfTheTableAndOthers) {
  // Codes without a text get the hex form of their 32 bits: -5 becomes 0xfffffffb.
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "update success!\n"},
      {-1, "update faild!\n"},
      {-2, "verify update firmware faild!\n"},
      {-3, "analysis update firmware faild!\n"},
      {-4, "update ptb partition faild!\n"},
      {-5, "ErrCode(0xfffffffb) \n"},
      {-6, "update bld partition faild!\n"},
      {-7, "update hal partition faild!\n"},
      {-8, "update dsp partition faild!\n"},
      {-9, "update kernel partition faild!\n"},
      {-10, "update filesys partition faild!\n"},
      {-11, "update cmdline faild!\n"},
      {-12, "kernel 1 version mismatch!\n"},
      {-13, "kernel 2 version mismatch!\n"},
      {-14, "ddr dismatch!\n"},
      {-15, "ErrCode(0xfffffff1) \n"},
      {18, "ErrCode(0x00000012) \n"},
      {0xC06, "ErrCode(0x00000c06) \n"},
      {INT32_MIN, "ErrCode(0x80000000) \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.code), c.text) << c.code;
}

}  // namespace
