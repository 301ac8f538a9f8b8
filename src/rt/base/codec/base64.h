// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rt::base::codec {

// No line breaks.
std::string base64_encode(std::string_view data);

struct Base64Error {
  std::string message;
};

// Lenient decoding as the host's default decoder does it: bytes outside the alphabet
// are skipped, decoding stops at a complete padding, and wrong padding is an error.
// Returns the bytes, or sets `error` and returns nothing.
std::optional<std::string> base64_decode(std::string_view text, Base64Error& error);

// Strict decoding as the host's validating decoder does it: only alphabet bytes, padding
// neither first, nor followed by data, nor interrupted.
std::optional<std::string> base64_decode_strict(std::string_view text, Base64Error& error);

// The URL-safe alphabet ("-" and "_"), padded, as Python's urlsafe_b64encode writes it.
std::string base64_encode_urlsafe(std::string_view data);
// Either alphabet, padded or not (Google's JSON bytes fields); nothing when invalid.
std::optional<std::string> base64_decode_any(std::string_view text);

}  // namespace rt::base::codec
