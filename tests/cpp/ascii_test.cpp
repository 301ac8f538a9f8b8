#include <gtest/gtest.h>

#include "rt/base/ascii.h"

using rt::base::iequals;

TEST(Ascii, NamesEqualButForTheCaseOfLetters) {
  EXPECT_TRUE(iequals("Retry-After", "retry-after"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("retry-after", "retry-after-ms"));
  EXPECT_FALSE(iequals("a-b", "a_b"));
  EXPECT_FALSE(iequals("@", "`"));                  // 0x40 and 0x60: not letters
  EXPECT_FALSE(iequals("\xc3\x89", "\xc3\xa9"));  // "É" and "é": only ASCII folds
}
