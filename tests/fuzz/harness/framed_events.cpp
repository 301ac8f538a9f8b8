// The one decoder of streamed events in its three framings (the body's first byte picks
// one): the same events, the same end and the same fault whatever the cuts.
#include "fuzz.h"
#include "rt/base/framed_events.h"

namespace {

using rt::base::Framing;

struct Run {
  std::vector<rt::base::SseEvent> events;
  bool too_large = false;
  bool cut_short = false;
  bool faulted = false;
  std::optional<rt::base::AwsFault> fault;
};

Run decode(Framing framing, const std::vector<std::string_view>& chunks) {
  rt::base::FramedEventDecoder decoder(framing, 256, 1024);
  FUZZ_CHECK(decoder.framing() == framing);
  Run r;
  try {
    for (std::string_view c : chunks) {
      size_t before = r.events.size();
      decoder.feed(c, r.events);
      // Nothing after a fault.
      if (r.faulted) FUZZ_CHECK(r.events.size() == before);
      r.faulted = r.faulted || decoder.has_fault();
    }
    r.cut_short = decoder.finish(r.events);
  } catch (const rt::base::TooLarge&) {
    FUZZ_CHECK(framing != Framing::AwsEventStream);
    r.too_large = true;
  }
  r.faulted = decoder.has_fault();
  r.fault = decoder.take_fault();
  FUZZ_CHECK(!decoder.has_fault() && !decoder.take_fault());
  FUZZ_CHECK(r.faulted == r.fault.has_value());
  if (framing != Framing::AwsEventStream) FUZZ_CHECK(!r.faulted);
  return r;
}

bool same_fault(const std::optional<rt::base::AwsFault>& a, const std::optional<rt::base::AwsFault>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->message.has_value() != b->message.has_value()) return false;
  if (a->message && (a->message->headers != b->message->headers || a->message->payload != b->message->payload))
    return false;
  // A frame cut inside is only seen at the end, whatever the cuts; the words say which.
  return a->limit == b->limit && a->detail == b->detail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  fuzz::Dump d;
  if (in.body.empty()) return 0;
  Framing framing = static_cast<Framing>(static_cast<unsigned char>(in.body[0]) % 3);
  fuzz::Input rest = in.after(1);
  std::string_view body = rest.body;
  Run whole = decode(framing, {body});
  Run split = decode(framing, rest.chunks);
  FUZZ_CHECK(whole.too_large == split.too_large);
  FUZZ_CHECK(whole.events == split.events);
  FUZZ_CHECK(whole.too_large || whole.cut_short == split.cut_short);
  FUZZ_CHECK(same_fault(whole.fault, split.fault));
  d.number("framing", static_cast<int>(framing)).field("body", body).number("too_large", whole.too_large);
  d.number("faulted", whole.faulted);
  for (const auto& e : whole.events) d.field("event", e.event).field("data", e.data);
  return 0;
}
