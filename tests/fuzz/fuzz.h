// What every harness shares: the input cut into a body and the points where it is split,
// a check that stops the run with a message, and the dump mode.
//
// An input is the body followed by its split plan: the last byte says how many split
// points there are (0-15), the bytes before it where they lie (each the step to the next
// point, modulo what is left). Mutating the tail moves the cuts; the body stays.
//
// With RAVU_FUZZ_DUMP set, a harness run over files writes one line per input to stdout
// (its decode of the body, as `name=hex` fields), for the tests that compare with a
// reference outside C++ (tests/fuzz/test_references.py).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rt/base/lines.h"

namespace fuzz {

struct Input {
  std::string_view body;
  std::vector<std::string_view> chunks;  // the body cut at the plan's points, in order

  // The same without the body's first `n` bytes (a harness's own choices).
  Input after(size_t n) const {
    Input out{body.substr(std::min(n, body.size())), {}};
    for (std::string_view c : chunks) {
      size_t drop = std::min(n, c.size());
      n -= drop;
      out.chunks.push_back(c.substr(drop));
    }
    return out;
  }
};

inline Input cut(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  Input in;
  if (all.empty()) return in;
  size_t count = static_cast<unsigned char>(all.back()) & 15;
  all.remove_suffix(1);
  if (count > all.size()) count = all.size();
  std::string_view steps = all.substr(all.size() - count);
  in.body = all.substr(0, all.size() - count);
  size_t at = 0;
  for (unsigned char step : steps) {
    size_t left = in.body.size() - at;
    size_t n = step % (left + 1);
    in.chunks.push_back(in.body.substr(at, n));
    at += n;
  }
  in.chunks.push_back(in.body.substr(at));
  return in;
}

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(__FILE__, __LINE__, #cond))

// Feeds `chunks` to an incremental decoder (`feed(chunk, out)`, `finish(out)`) in order;
// true when one of its bounds refused the input.
template <class Decoder, class Out>
bool decode_all(Decoder& decoder, const std::vector<std::string_view>& chunks, Out& out) {
  try {
    for (std::string_view c : chunks) decoder.feed(c, out);
    decoder.finish(out);
  } catch (const rt::base::TooLarge&) {
    return true;
  }
  return false;
}

inline bool dumping() {
  static const bool on = std::getenv("RAVU_FUZZ_DUMP") != nullptr;
  return on;
}

// One input's line of `name=hex` fields.
class Dump {
 public:
  Dump& field(std::string_view name, std::string_view bytes) {
    if (!dumping()) return *this;
    static constexpr char kHex[] = "0123456789abcdef";
    if (!line_.empty()) line_ += ' ';
    line_.append(name);
    line_ += '=';
    for (unsigned char c : bytes) {
      line_ += kHex[c >> 4];
      line_ += kHex[c & 15];
    }
    return *this;
  }
  Dump& number(std::string_view name, long long value) { return field(name, std::to_string(value)); }
  ~Dump() {
    if (!dumping()) return;
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string line_;
};

}  // namespace fuzz
