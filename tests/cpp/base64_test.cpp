#include <gtest/gtest.h>

#include "rt/base/codec/base64.h"

using rt::base::codec::base64_decode;
using rt::base::codec::base64_encode;
using rt::base::codec::Base64Error;

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodesLenientlyAndStopsAtPadding) {
  Base64Error e;
  EXPECT_EQ(base64_decode("YWJj", e).value(), "abc");
  EXPECT_EQ(base64_decode("Y W\nJ*j", e).value(), "abc");  // stray bytes are skipped
  EXPECT_EQ(base64_decode("YQ==YWJj", e).value(), "a");    // data ends at a full padding
  EXPECT_EQ(base64_decode("YQ=*=", e).value(), "a");
  EXPECT_EQ(base64_decode("", e).value(), "");
  EXPECT_EQ(base64_decode("//4A", e).value(), std::string("\xff\xfe\x00", 3));
}

TEST(Base64, RejectsWrongPadding) {
  for (const char* bad : {"YQ", "YQ=", "YWJ", "=YWJ"}) {
    Base64Error e;
    EXPECT_FALSE(base64_decode(bad, e).has_value()) << bad;
    EXPECT_EQ(e.message, "Incorrect padding") << bad;
  }
  Base64Error e;
  EXPECT_FALSE(base64_decode("YWJjZ", e).has_value());
  EXPECT_EQ(e.message,
            "Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
            "than a multiple of 4");
}

TEST(Base64, StrictDecodingRefusesWhatTheLenientOneSkips) {
  using rt::base::codec::base64_decode_strict;
  Base64Error e;
  EXPECT_EQ(base64_decode_strict("YWJj", e).value(), "abc");
  EXPECT_EQ(base64_decode_strict("YQ==", e).value(), "a");
  EXPECT_EQ(base64_decode_strict("YWJj=", e).value(), "abc");  // a stray pad after a full group
  EXPECT_EQ(base64_decode_strict("", e).value(), "");
  const std::pair<const char*, const char*> bad[] = {
      {"Y W J j", "Only base64 data is allowed"},
      {"YWJj\n", "Only base64 data is allowed"},
      {"YQ==YWJj", "Excess data after padding"},
      {"YWI==", "Excess data after padding"},
      {"YQ=A=", "Discontinuous padding not allowed"},
      {"=YWJ", "Leading padding not allowed"},
      {"YQ=", "Incorrect padding"},
  };
  for (auto [text, message] : bad) {
    Base64Error error;
    EXPECT_FALSE(base64_decode_strict(text, error).has_value()) << text;
    EXPECT_EQ(error.message, message) << text;
  }
}
