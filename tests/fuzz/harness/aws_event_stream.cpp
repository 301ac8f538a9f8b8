// AWS event-stream frames: the same messages and the same refusal whatever the cuts, and
// every message decoded writes back as the very bytes it came from.
#include "fuzz.h"
#include "rt/base/aws_event_stream.h"

namespace {

// Decodes the body twice, in one piece and in chunks, and keeps each outcome in a Run. The fuzzer
// entry compares the two runs field by field, then encodes the messages of the whole run and lines
// them up with the body. Last comes the dump of that same run.
struct Run {
  std::vector<rt::base::AwsMessage> messages;
  std::optional<std::string> error;
  size_t limit = 0;
};

Run decode(const std::vector<std::string_view>& chunks) {
  rt::base::AwsEventStreamDecoder decoder;
  Run r;
  try {
    for (std::string_view c : chunks) decoder.feed(c, r.messages);
    decoder.finish();
  } catch (const rt::base::AwsFrameError& e) {
    // Messages decoded before the refusal stay in r.messages and are compared too.
    r.error = e.what();
    r.limit = e.limit;
  }
  return r;
}

bool same(const std::vector<rt::base::AwsMessage>& a, const std::vector<rt::base::AwsMessage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].headers != b[i].headers || a[i].payload != b[i].payload) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  Run whole = decode({in.body});
  Run split = decode(in.chunks);
  FUZZ_CHECK(same(whole.messages, split.messages));
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.limit == split.limit);
  std::string written;
  for (const auto& m : whole.messages) written += rt::base::encode_aws_message(m);
  // A prefix is all that can be asked after an error, where the tail was not decoded; without one,
  // the next check makes it the whole body.
  FUZZ_CHECK(in.body.starts_with(written));
  FUZZ_CHECK(whole.error || written.size() == in.body.size());
  fuzz::Dump d;
  d.field("body", in.body).number("error", whole.error.has_value());
  for (const auto& m : whole.messages) {
    d.number("message", static_cast<long long>(m.headers.size()));
    for (const auto& [name, v] : m.headers)
      d.field("name", name).number("type", v.type).number("number", v.number).field("bytes", v.bytes);
    d.field("payload", m.payload);
  }
  return 0;
}
