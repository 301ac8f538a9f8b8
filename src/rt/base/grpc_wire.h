// gRPC over HTTP/2, the parts that are plain bytes and texts: length-prefixed message
// frames (a flag byte, a 4-byte big-endian length, the message), the status codes and
// how an HTTP status without a gRPC one maps to them, `grpc-message` percent-decoding
// and the `grpc-timeout` header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rt::base::grpc {

// xai-sdk's default limit, each way.
constexpr size_t kDefaultMaxMessage = 20 * 1024 * 1024;

enum class Code : int {
  Ok = 0, Cancelled, Unknown, InvalidArgument, DeadlineExceeded, NotFound, AlreadyExists,
  PermissionDenied, ResourceExhausted, FailedPrecondition, Aborted, OutOfRange,
  Unimplemented, Internal, Unavailable, DataLoss, Unauthenticated
};
// "UNAVAILABLE" and so on; "UNKNOWN" for a number outside the table.
std::string_view code_name(Code code);
// The value of a `grpc-status` header; Unknown when it is not a known number.
Code parse_code(std::string_view text);
// The status of a reply whose HTTP status is not 200 and that carries no grpc-status.
Code code_for_http_status(long status);

// Appends one uncompressed frame holding `message`.
void append_frame(std::string& out, std::string_view message);

// Splits a body into messages as its bytes arrive, however they are cut.
class FrameDecoder {
 public:
  enum class Error { None, TooLarge, Compressed };

  explicit FrameDecoder(size_t max_message = kDefaultMaxMessage) : max_(max_message) {}
  // Appends each message that `bytes` completes to `out`; false once a frame is
  // refused (see `error`), after which nothing more is decoded.
  bool feed(std::string_view bytes, std::vector<std::string>& out);
  // Bytes of an incomplete frame are held: a body ending now was cut inside a message.
  bool partial() const { return have_ > 0 || !message_.empty() || want_ > 0; }
  Error error() const { return error_; }
  // The length the refused frame declared.
  uint32_t declared() const { return length_; }
  size_t max_message() const { return max_; }

 private:
  size_t max_;
  unsigned char prefix_[5] = {};
  size_t have_ = 0;      // prefix bytes held
  uint32_t length_ = 0;  // of the frame being read
  size_t want_ = 0;      // message bytes still to come
  std::string message_;
  Error error_ = Error::None;
};

// `grpc-message` as sent: percent-encoded UTF-8. Malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// The `grpc-timeout` value for `seconds`: at most 8 digits and a unit.
std::string timeout_header(double seconds);

}  // namespace rt::base::grpc
