/*
 * Converts bytes to Base64 text and back, in the standard and the URL-safe alphabet. Encoding is
 * done once for the standard alphabet, and the URL-safe form swaps two characters afterwards. The
 * decoders share one state machine that takes a character at a time, with a flag that chooses
 * between skipping and refusing irregular input. A failed decode returns no bytes, not even those
 * already produced.
 */
#include "rt/base/codec/base64.h"

#include <array>

namespace rt::base::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet. 0xff marks a byte outside it and cannot clash with a value, as these
// end at 63.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The inner cast to uint8_t keeps bytes from 0x80 up from being sign-extended over their
  // neighbours.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of six: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, which is "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // The missing low bits are zero: "M" gives 19 and 16, so "TQ==", and "Ma" gives "TWE=".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// `left` holds the bits of the last character not yet written. For "TQ==", T (19) is held, Q (16)
// completes 19 << 2 | 1 = 77, which is "M", and the two pads fill the group. Bits left over at the
// padding are dropped unchecked.
std::optional<std::string> decode(std::string_view text, Base64Error& error, bool strict) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad = 0;  // position of the next character within its group of four
  int pads = 0;
  bool padding = false;
  uint32_t left = 0;
  if (strict && !text.empty() && text[0] == '=') {
    error.message = "Leading padding not allowed";
    return std::nullopt;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '=') {
      // A padding that completes the group ends the data; stray ones are skipped.
      padding = true;
      // Pads count only once two characters of the group are read; the first pad after three, or
      // the second after two, ends the data.
      if (quad >= 2 && quad + ++pads >= 4) {
        if (strict && i + 1 < text.size()) {
          error.message = "Excess data after padding";
          return std::nullopt;
        }
        return out;
      }
      continue;
    }
    uint8_t v = kTable[static_cast<uint8_t>(ch)];
    if (v == 0xff) {
      if (!strict) continue;
      error.message = "Only base64 data is allowed";
      return std::nullopt;
    }
    if (strict && padding) {
      error.message = "Discontinuous padding not allowed";
      return std::nullopt;
    }
    // Data after a lone pad resumes the group in lenient mode, so the pads must be counted afresh.
    pads = 0;
    switch (quad) {
      case 0:
        left = v;
        quad = 1;
        break;
      case 1:
        out += static_cast<char>((left << 2) | (v >> 4));
        left = v & 0x0f;
        quad = 2;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (v >> 2));
        left = v & 0x03;
        quad = 3;
        break;
      default:
        out += static_cast<char>((left << 6) | v);
        quad = 0;
        break;
    }
  }
  // One character holds six bits, too few for a byte. For "TWFuT" three bytes are out, so the
  // message reports 3 / 3 * 4 + 1 = 5.
  if (quad == 1) {
    error.message = "Invalid base64-encoded string: number of data characters (" +
                    std::to_string(out.size() / 3 * 4 + 1) +
                    ") cannot be 1 more than a multiple of 4";
    return std::nullopt;
  }
  if (quad != 0) {
    error.message = "Incorrect padding";
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Error& error) {
  return decode(text, error, false);
}

std::optional<std::string> base64_decode_strict(std::string_view text, Base64Error& error) {
  return decode(text, error, true);
}

std::string base64_encode_urlsafe(std::string_view data) {
  std::string out = base64_encode(data);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Brings the text to the padded standard form first, so "TQ" is decoded as "TQ==". Five characters
// get three pads and still fail, as the last group has one character. Empty text gives an empty
// string, not nothing.
std::optional<std::string> base64_decode_any(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (standard.size() % 4) standard += '=';
  Base64Error error;
  return base64_decode_strict(standard, error);
}

}  // namespace rt::base::codec
