// Names compared as protocols compare them: header names, schemes, format names.
#pragma once

#include <cstddef>
#include <string_view>

namespace rt::base {

// `a` and `b` are the same but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace rt::base
