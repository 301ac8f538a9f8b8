// gRPC framing: the same messages and the same refusal whatever the cuts, messages that
// write back to the frames they came from; `grpc-message` decoding, status codes and the
// `grpc-timeout` header for any value.
#include <cmath>
#include <cstring>

#include "fuzz.h"
#include "rt/base/grpc_wire.h"

namespace grpc = rt::base::grpc;

namespace {

struct Run {
  std::vector<std::string> messages;
  bool ok = true;
  grpc::FrameDecoder::Error error = grpc::FrameDecoder::Error::None;
  bool partial = false;
  uint32_t declared = 0;
};

Run decode(const std::vector<std::string_view>& chunks, size_t max) {
  grpc::FrameDecoder decoder(max);
  Run r;
  for (std::string_view c : chunks)
    if (!decoder.feed(c, r.messages)) r.ok = false;
  r.error = decoder.error();
  r.partial = decoder.partial();
  if (r.error != grpc::FrameDecoder::Error::None) r.declared = decoder.declared();
  FUZZ_CHECK(r.ok == (r.error == grpc::FrameDecoder::Error::None));
  for (const auto& m : r.messages) FUZZ_CHECK(m.size() <= max);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input all = fuzz::cut(data, size);
  fuzz::Dump d;
  if (all.body.empty()) return 0;
  // The first byte picks the bound: small ones are reached, the default one is not.
  size_t max = static_cast<unsigned char>(all.body[0]) < 128 ? static_cast<unsigned char>(all.body[0])
                                                            : grpc::kDefaultMaxMessage;
  fuzz::Input in = all.after(1);
  Run whole = decode({in.body}, max);
  Run split = decode(in.chunks, max);
  FUZZ_CHECK(whole.messages == split.messages);
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.declared == split.declared);
  FUZZ_CHECK(!whole.ok || whole.partial == split.partial);
  std::string written;
  for (const auto& m : whole.messages) grpc::append_frame(written, m);
  FUZZ_CHECK(written.size() <= in.body.size());
  if (whole.ok && !whole.partial) FUZZ_CHECK(written.size() == in.body.size());
  for (size_t at = 0; at < written.size();) {
    // Equal but for the flag byte, whose bits other than compression are not ours.
    FUZZ_CHECK(std::memcmp(written.data() + at + 1, in.body.data() + at + 1, 4) == 0);
    uint32_t n = (uint32_t(uint8_t(written[at + 1])) << 24) | (uint32_t(uint8_t(written[at + 2])) << 16) |
                 (uint32_t(uint8_t(written[at + 3])) << 8) | uint32_t(uint8_t(written[at + 4]));
    FUZZ_CHECK(written.compare(at + 5, n, in.body, at + 5, n) == 0);
    at += 5 + n;
  }

  std::string decoded = grpc::percent_decode(in.body);
  FUZZ_CHECK(decoded.size() <= in.body.size());
  grpc::Code code = grpc::parse_code(in.body);
  FUZZ_CHECK(!grpc::code_name(code).empty());
  FUZZ_CHECK(grpc::code_name(grpc::code_for_http_status(static_cast<long>(size) * 7)) != "");

  double seconds = 0;
  if (in.body.size() >= sizeof seconds) std::memcpy(&seconds, in.body.data(), sizeof seconds);
  std::string timeout = grpc::timeout_header(seconds);
  FUZZ_CHECK(timeout.size() >= 2 && timeout.size() <= 9);
  FUZZ_CHECK(std::strchr("umSMH", timeout.back()) != nullptr);
  for (size_t i = 0; i + 1 < timeout.size(); ++i) FUZZ_CHECK(timeout[i] >= '0' && timeout[i] <= '9');
  if (std::isfinite(seconds) && seconds > 0 && seconds < 1e8 * 3600) FUZZ_CHECK(timeout != "0u");

  d.field("body", in.body).field("unquoted", decoded).field("code", grpc::code_name(code));
  return 0;
}
