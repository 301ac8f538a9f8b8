// JSON string literals match the host's json.dumps byte for byte.
#include <gtest/gtest.h>

#include "rt/base/json/text.h"

using rt::base::json::append_string;

namespace {

std::string quoted(std::string_view s, bool ensure_ascii) {
  std::string out;
  append_string(out, s, ensure_ascii);
  return out;
}

}  // namespace

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(quoted("a\"b\\c/d", false), R"("a\"b\\c/d")");
  EXPECT_EQ(quoted("\b\f\n\r\t", false), R"("\b\f\n\r\t")");
  EXPECT_EQ(quoted(std::string_view("\x00\x01\x1f\x7f", 4), false),
            "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(quoted("", false), "\"\"");
  // json.dumps' ASCII mode escapes everything outside " ".."~", DEL included.
  EXPECT_EQ(quoted("\x7f", true), R"("\u007f")");
}

TEST(JsonText, NonAsciiRawOrEscaped) {
  EXPECT_EQ(quoted("caf\xC3\xA9 \xF0\x9F\x98\x80", false), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  EXPECT_EQ(quoted("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true),
            R"("caf\u00e9 \u20ac \ud83d\ude00")");
}

// Lone surrogates in their three-byte form (as "surrogatepass" writes them): escaped in
// ASCII mode or when asked, kept otherwise; the three-byte characters around them as before.
TEST(JsonText, LoneSurrogates) {
  const std::string text = "a\xED\xA0\x80" "b\xED\xBF\xBF\xE2\x82\xAC";  // a U+D800 b U+DFFF U+20AC
  EXPECT_EQ(quoted(text, true), R"("a\ud800b\udfff\u20ac")");
  std::string escaped;
  append_string(escaped, text, false, true);
  EXPECT_EQ(escaped, "\"a\\ud800b\\udfff\xE2\x82\xAC\"");
  EXPECT_EQ(quoted(text, false), "\"" + text + "\"");
  // U+D7FF (ED 9F BF) is no surrogate: kept raw even when surrogates are escaped.
  std::string below;
  append_string(below, "\xED\x9F\xBF", false, true);
  EXPECT_EQ(below, "\"\xED\x9F\xBF\"");
}
