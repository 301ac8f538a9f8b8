/*
 * Splits a byte stream that arrives in arbitrary chunks into checked AWS event-stream messages,
 * and builds such frames in the other direction. feed appends to a buffer, asks frame_length
 * whether a prelude is there and valid, and calls decode once the whole frame has arrived. The
 * read position moves on only after a message is delivered, and used bytes are dropped at the end
 * of feed. finish is to be called after the last chunk, as only then is a partial frame an error.
 */
#include "rt/base/aws_event_stream.h"
#include "rt/base/lines.h"

#include <zlib.h>

namespace rt::base {
namespace {

constexpr size_t kPrelude = 12;
constexpr size_t kOverhead = 16;  // prelude and message CRC

// `start` lets a checksum continue from an earlier one; the calls here use 0 and cover their whole
// range at once.
uint32_t crc(std::string_view s, uint32_t start = 0) {
  return static_cast<uint32_t>(
      crc32(start, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Does no bounds check: the caller makes sure that `n` bytes, at most 8, exist from `at`.
uint64_t big_endian(std::string_view s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void put(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Width of a value that has no length field. Booleans take no bytes because the type itself
// carries the value; byte arrays and strings have a two-byte length and are handled by the
// callers.
size_t value_size(AwsHeaderValue::Type t) {
  switch (t) {
    case AwsHeaderValue::True:
    case AwsHeaderValue::False: return 0;
    case AwsHeaderValue::Byte: return 1;
    case AwsHeaderValue::Short: return 2;
    case AwsHeaderValue::Integer: return 4;
    case AwsHeaderValue::Long:
    case AwsHeaderValue::Timestamp: return 8;
    case AwsHeaderValue::Uuid: return 16;
    default: return 0;
  }
}

[[noreturn]] void bad(const std::string& what) { throw AwsFrameError(what); }

}  // namespace

// Names are compared exactly, case included, and the first of several equal names wins. The
// pointer is into `headers` and lasts only until that vector changes.
const AwsHeaderValue* AwsMessage::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// A missing header, one of another type and an empty string all give the same empty view; use
// header() to tell them apart.
std::string_view AwsMessage::text(std::string_view name) const {
  const AwsHeaderValue* v = header(name);
  return v && v->type == AwsHeaderValue::String ? std::string_view(v->bytes) : std::string_view();
}

// Gives nothing until the 12 prelude bytes are there. It runs again for the same frame on each
// feed until that frame is complete, so the limits are enforced before a large payload is
// buffered.
std::optional<size_t> AwsEventStreamDecoder::frame_length() const {
  std::string_view rest = std::string_view(buffer_).substr(at_);
  if (rest.size() < kPrelude) return std::nullopt;
  uint32_t total = static_cast<uint32_t>(big_endian(rest, 0, 4));
  uint32_t headers = static_cast<uint32_t>(big_endian(rest, 4, 4));
  uint32_t expected = static_cast<uint32_t>(big_endian(rest, 8, 4));
  // Checked before either length is used, so a damaged length is reported as a checksum error and
  // not as a limit.
  if (crc(rest.substr(0, 8)) != expected) bad("Prelude checksum mismatch");
  if (headers > kMaxHeadersLength)
    throw AwsFrameError(limit_text("A frame of the streamed reply", kMaxHeadersLength) +
                            " for its headers (it has " + std::to_string(headers) + " bytes)",
                        kMaxHeadersLength);
  // Keeps the subtraction below from wrapping. The smallest frame, without headers or payload, has
  // 16 bytes; one with 10 header bytes and 5 payload bytes has 31.
  if (total < kOverhead + headers) bad("Invalid message length " + std::to_string(total));
  size_t payload = total - kOverhead - headers;
  if (payload > kMaxPayloadLength)
    throw AwsFrameError(limit_text("A frame of the streamed reply", kMaxPayloadLength) +
                            " for its payload (it has " + std::to_string(payload) + " bytes)",
                        kMaxPayloadLength);
  return total;
}

// Expects exactly one frame whose prelude frame_length has accepted. Names, values and payload are
// copied out, so the message does not depend on the buffer that feed later trims.
AwsMessage AwsEventStreamDecoder::decode(std::string_view frame) const {
  uint32_t expected = static_cast<uint32_t>(big_endian(frame, frame.size() - 4, 4));
  if (crc(frame.substr(0, frame.size() - 4)) != expected) bad("Message checksum mismatch");
  size_t headers_length = static_cast<size_t>(big_endian(frame, 4, 4));
  std::string_view h = frame.substr(kPrelude, headers_length);
  AwsMessage m;
  size_t at = 0;
  while (at < h.size()) {
    size_t name_length = static_cast<unsigned char>(h[at++]);
    // The extra byte is the value type, which is read straight after the name.
    if (at + name_length + 1 > h.size()) bad("Header runs past its frame");
    std::string name(h.substr(at, name_length));
    at += name_length;
    uint8_t type = static_cast<uint8_t>(h[at++]);
    if (type > AwsHeaderValue::Uuid) bad("Unknown header value type " + std::to_string(type));
    AwsHeaderValue v;
    v.type = static_cast<AwsHeaderValue::Type>(type);
    if (v.type == AwsHeaderValue::Bytes || v.type == AwsHeaderValue::String) {
      if (at + 2 > h.size()) bad("Header runs past its frame");
      size_t n = static_cast<size_t>(big_endian(h, at, 2));
      at += 2;
      if (at + n > h.size()) bad("Header runs past its frame");
      v.bytes.assign(h.substr(at, n));
      at += n;
    } else {
      size_t n = value_size(v.type);
      if (at + n > h.size()) bad("Header runs past its frame");
      if (v.type == AwsHeaderValue::Uuid) {
        v.bytes.assign(h.substr(at, n));
      } else if (v.type == AwsHeaderValue::True || v.type == AwsHeaderValue::False) {
        v.number = v.type == AwsHeaderValue::True;
      } else {
        uint64_t raw = big_endian(h, at, n);
        // Sign-extend the integer types.
        if (n < 8 && (raw >> (8 * n - 1)) & 1) raw |= ~uint64_t{0} << (8 * n);
        v.number = static_cast<int64_t>(raw);
      }
      at += n;
    }
    m.headers.emplace_back(std::move(name), std::move(v));
  }
  size_t payload_at = kPrelude + headers_length;
  m.payload.assign(frame.substr(payload_at, frame.size() - 4 - payload_at));
  return m;
}

void AwsEventStreamDecoder::feed(std::string_view chunk, std::vector<AwsMessage>& out) {
  buffer_.append(chunk);
  // One chunk may complete several frames or none. When a frame is refused, at_ still points to
  // it, so a later feed fails on the same bytes again.
  while (std::optional<size_t> total = frame_length()) {
    if (buffer_.size() - at_ < *total) break;
    out.push_back(decode(std::string_view(buffer_).substr(at_, *total)));
    at_ += *total;
  }
  if (at_ == buffer_.size()) {
    buffer_.clear();
    at_ = 0;
  } else if (at_ > 64 * 1024 && at_ * 2 > buffer_.size()) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
}

void AwsEventStreamDecoder::finish() const {
  if (at_ < buffer_.size()) bad("The stream ended inside a frame");
}

// The length fields take one byte for a name and two for a byte array or string, so the caller
// must keep these within 255 and 65535 bytes.
std::string encode_aws_message(const AwsMessage& m) {
  std::string headers;
  for (const auto& [name, v] : m.headers) {
    headers.push_back(static_cast<char>(name.size()));
    headers += name;
    headers.push_back(static_cast<char>(v.type));
    if (v.type == AwsHeaderValue::Bytes || v.type == AwsHeaderValue::String) {
      put(headers, v.bytes.size(), 2);
      headers += v.bytes;
    } else if (v.type == AwsHeaderValue::Uuid) {
      headers += v.bytes;
    } else {
      put(headers, static_cast<uint64_t>(v.number), value_size(v.type));
    }
  }
  std::string out;
  put(out, kOverhead + headers.size() + m.payload.size(), 4);
  put(out, headers.size(), 4);
  // The checksum is computed before put appends it, so it covers the 8 bytes so far. The last one
  // covers everything before it, this checksum included.
  put(out, crc(out), 4);
  out += headers;
  out += m.payload;
  put(out, crc(out), 4);
  return out;
}

}  // namespace rt::base
