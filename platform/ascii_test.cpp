/*
 * Checks the character classifiers against one table, so that digitValue, hexValue, isHexDigit and
 * isDigit must agree on each character, and trim and trimRight against another. Each row is traced
 * by its input, which tells the failing one.
 */
#include "platform/ascii.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::ascii {
namespace {

TEST(Ascii, DigitValuesAtTheEdgesOfEachRange) {
  struct Case {
    char c;
    int digit, hex;
  };
  // '/', ':', '@', '[', '`' and '{' are the direct neighbours of the three ranges, so a bound that
  // is off by one fails here. 'g' has digit value 16, just past the last hexadecimal digit.
  const std::vector<Case> cases = {
      {'0', 0, 0},   {'9', 9, 9},   {'a', 10, 10},  {'f', 15, 15},    {'A', 10, 10},
      {'F', 15, 15}, {'g', 16, -1}, {'G', 16, -1},  {'z', 35, -1},    {'Z', 35, -1},
      {'/', 36, -1}, {':', 36, -1}, {'@', 36, -1},  {'[', 36, -1},    {'`', 36, -1},
      {'{', 36, -1}, {'_', 36, -1}, {'\0', 36, -1}, {'\xff', 36, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(digitValue(c.c), c.digit);
    EXPECT_EQ(hexValue(c.c), c.hex);
    EXPECT_EQ(isHexDigit(c.c), c.hex >= 0);
    // The 36 of a non-digit fails this bound as letters do.
    EXPECT_EQ(isDigit(c.c), c.digit < 10);
  }
}

TEST(Ascii, TrimsTakeOnlyTheCharactersOfTheSet) {
  struct Case {
    std::string in, set, both, right;
  };
  const std::vector<Case> cases = {
      {" \t a b \n\v\f\r", std::string(kSpace), "a b", " \t a b"},
      {"", std::string(kSpace), "", ""},
      {" \t\r\n", std::string(kSpace), "", ""},
      // HTTP's optional white space is space and tab only.
      {"\t value \r", " \t", "value \r", "\t value \r"},
      // Bytes of UTF-8 white space (U+00A0) are not ASCII white space.
      {"\xc2\xa0x\xc2\xa0", std::string(kSpace), "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in, c.set), c.both);
    EXPECT_EQ(trimRight(c.in, c.set), c.right);
  }
}

}  // namespace
}  // namespace korvo::ascii
