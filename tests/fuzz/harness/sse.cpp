// Server-sent events: the same events (and the same refusal) whatever the cuts.
#include "fuzz.h"
#include "rt/base/sse.h"

namespace {

struct Run {
  std::vector<rt::base::SseEvent> events;
  bool too_large = false;
};

// A new decoder for each run keeps a half-read event out of the next one. The second limit, 1024,
// is the bound checked on each event's data.
Run decode(const std::vector<std::string_view>& chunks) {
  rt::base::SseDecoder decoder(256, 1024);
  Run r;
  r.too_large = fuzz::decode_all(decoder, chunks, r.events);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  Run whole = decode({in.body});
  Run split = decode(in.chunks);
  FUZZ_CHECK(whole.too_large == split.too_large);
  FUZZ_CHECK(whole.events == split.events);
  for (const auto& e : whole.events) {
    FUZZ_CHECK(e.data.size() <= 1024);
    // The event-stream standard ignores an id field that holds a NUL, so none may reach an event.
    FUZZ_CHECK(e.id.find('\0') == std::string::npos);
  }
  fuzz::Dump d;
  d.field("body", in.body).number("too_large", whole.too_large);
  // A missing retry is dumped as -1, which keeps it apart from a retry of 0.
  for (const auto& e : whole.events)
    d.field("event", e.event).field("data", e.data).field("id", e.id).number("retry", e.retry.value_or(-1));
  return 0;
}
