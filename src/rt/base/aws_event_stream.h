// Incremental decoder of AWS event-stream frames (the binary framing of Bedrock's
// streamed replies): a 12-byte prelude (total length, headers length, prelude CRC32),
// typed headers, the payload and the message CRC32, all checked.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rt::base {

// A frame that cannot be read: a CRC mismatch, a length out of bounds, a header that
// runs past its frame, or a body that ends inside a frame. `limit` is the bound in bytes
// when the frame passed one of the decoder's own (its headers or its payload), else 0.
struct AwsFrameError : std::runtime_error {
  explicit AwsFrameError(const std::string& what, size_t limit_bytes = 0)
      : std::runtime_error(what), limit(limit_bytes) {}
  size_t limit;
};

struct AwsHeaderValue {
  enum Type : uint8_t {
    True = 0, False = 1, Byte = 2, Short = 3, Integer = 4, Long = 5, Bytes = 6, String = 7,
    Timestamp = 8, Uuid = 9
  };
  Type type = String;
  int64_t number = 0;  // booleans, integers, timestamps (milliseconds since the epoch)
  std::string bytes;   // byte arrays, strings, the 16 bytes of a UUID

  bool operator==(const AwsHeaderValue&) const = default;
};

struct AwsMessage {
  std::vector<std::pair<std::string, AwsHeaderValue>> headers;
  std::string payload;

  const AwsHeaderValue* header(std::string_view name) const;
  // A string header's value, or empty.
  std::string_view text(std::string_view name) const;
};

class AwsEventStreamDecoder {
 public:
  static constexpr size_t kMaxHeadersLength = 128 * 1024;
  static constexpr size_t kMaxPayloadLength = 24 * 1024 * 1024;

  // Appends every message that `chunk` completes to `out`; throws AwsFrameError on a
  // bad frame (the messages before it are in `out`).
  void feed(std::string_view chunk, std::vector<AwsMessage>& out);
  // At the end of the body: throws when it ended inside a frame.
  void finish() const;

 private:
  std::optional<size_t> frame_length() const;
  AwsMessage decode(std::string_view frame) const;

  std::string buffer_;
  size_t at_ = 0;  // start of the frame being read in `buffer_`
};

// The wire form of one message (for tests and fakes).
std::string encode_aws_message(const AwsMessage& m);

}  // namespace rt::base
