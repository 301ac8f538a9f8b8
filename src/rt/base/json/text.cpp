#include "rt/base/json/text.h"

#include <cstdint>

namespace rt::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15],
                 kHex[(unit >> 4) & 15], kHex[unit & 15]};
  out.append(buf, 6);
}

// Decodes the sequence starting at `s[i]` (a lead byte >= 0x80) and advances `i`.
uint32_t decode(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  uint32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra && i + 1 < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
  ++i;
  return cp;
}

// True at the lead byte of a surrogate's three-byte form (U+D800..U+DFFF: ED A0..BF).
bool surrogate_at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xED && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0xA0;
}

}  // namespace

void append_string(std::string& out, std::string_view utf8, bool ensure_ascii, bool escape_surrogates) {
  out.reserve(out.size() + utf8.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < utf8.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t run = i;
    while (run < utf8.size()) {
      auto c = static_cast<unsigned char>(utf8[run]);
      if (c < 0x20 || c == '"' || c == '\\' || (ensure_ascii && c >= 0x7F)) break;
      if (escape_surrogates && surrogate_at(utf8, run)) break;
      ++run;
    }
    out.append(utf8.data() + i, run - i);
    i = run;
    if (i == utf8.size()) break;
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) {  // with ensure_ascii, or a surrogate to escape
      uint32_t cp = decode(utf8, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 | (cp >> 10));
        append_u_escape(out, 0xDC00 | (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: append_u_escape(out, c);
    }
  }
  out.push_back('"');
}

}  // namespace rt::base::json
