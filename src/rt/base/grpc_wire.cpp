/*
 * Translates between gRPC's wire forms and plain values: status codes, message frames, escaped
 * status texts and timeouts. The functions are stateless; FrameDecoder alone keeps state between
 * calls, alternating between collecting a 5-byte prefix and collecting the message it announces.
 * Once it refuses a frame its error stays set, and each later feed() returns false at once.
 */
#include "rt/base/grpc_wire.h"

#include <cmath>
#include <cstring>

namespace rt::base::grpc {

namespace {
// Indexed by the numeric value of Code, so the order must follow the enum, from 0 to 16.
constexpr std::string_view kNames[] = {
    "OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
    "UNAUTHENTICATED"};
constexpr int kCodes = static_cast<int>(std::size(kNames));
}  // namespace

std::string_view code_name(Code code) {
  int n = static_cast<int>(code);
  return n >= 0 && n < kCodes ? kNames[n] : kNames[static_cast<int>(Code::Unknown)];
}

Code parse_code(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Known codes have at most two digits, which also keeps n from overflowing: "16" gives
  // Unauthenticated, "17" and "007" give Unknown.
  if (text.empty() || text.size() > 2) return Code::Unknown;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Code::Unknown;
    n = n * 10 + (c - '0');
  }
  return n < kCodes ? static_cast<Code>(n) : Code::Unknown;
}

// As gRPC's "HTTP to gRPC status code mapping" document gives it.
Code code_for_http_status(long status) {
  switch (status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

void append_frame(std::string& out, std::string_view message) {
  uint32_t n = static_cast<uint32_t>(message.size());
  // Big-endian: a message of 300 bytes gets the prefix 0, 0, 0, 1, 44. The explicit count in
  // append keeps the zero bytes.
  char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(prefix, 5).append(message);
}

bool FrameDecoder::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (error_ != Error::None) return false;
  while (!bytes.empty()) {
    // No message is under way when want_ is 0 and message_ is empty, so the next bytes belong to a
    // prefix, which may itself arrive in pieces.
    if (want_ == 0 && message_.empty() && have_ < 5) {
      size_t take = std::min(5 - have_, bytes.size());
      std::memcpy(prefix_ + have_, bytes.data(), take);
      have_ += take;
      bytes.remove_prefix(take);
      if (have_ < 5) break;
      length_ = (uint32_t(prefix_[1]) << 24) | (uint32_t(prefix_[2]) << 16) |
                (uint32_t(prefix_[3]) << 8) | uint32_t(prefix_[4]);
      // We announce no compression, so a compressed frame is the peer's fault.
      if (prefix_[0] & 1) error_ = Error::Compressed;
      else if (length_ > max_) error_ = Error::TooLarge;
      // Refusing here, before the reserve below, means a declared length over max_ never causes an
      // allocation.
      if (error_ != Error::None) return false;
      have_ = 0;
      want_ = length_;
      // An empty message has to be delivered now, as no later byte belongs to it and the loop may
      // end here.
      if (want_ == 0) {
        out.emplace_back();
        continue;
      }
      message_.reserve(want_);
    }
    size_t take = std::min(want_, bytes.size());
    message_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    want_ -= take;
    if (want_ == 0) {
      out.push_back(std::move(message_));
      // A moved-from string has unspecified contents, and the prefix test above relies on message_
      // being empty.
      message_ = std::string();
    }
  }
  return true;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", a trailing "%4" is copied as it
    // stands, and "%%41" becomes "%A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string timeout_header(double seconds) {
  // The finest unit whose count fits in eight digits, rounded up so a server never
  // gives up before we do.
  static constexpr struct { char unit; double per_second; } units[] = {
      {'u', 1e6}, {'m', 1e3}, {'S', 1.0}, {'M', 1.0 / 60}, {'H', 1.0 / 3600}};
  // Written as a negation so that NaN becomes 0 too, giving "0u".
  if (!(seconds > 0)) seconds = 0;
  for (const auto& u : units) {
    double n = std::ceil(seconds * u.per_second);
    // The bound is checked before the cast, so the value fits a long long. For example, 0.25
    // seconds gives "250000u", while 100 seconds is 1e8 microseconds, one digit too many, and
    // gives "100000m". Infinity fits no unit and falls through to the largest value.
    if (n < 1e8) return std::to_string(static_cast<long long>(n)) + u.unit;
  }
  return "99999999H";
}

}  // namespace rt::base::grpc
