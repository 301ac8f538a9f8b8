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
