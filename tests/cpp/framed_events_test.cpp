// The framed-event decoder every streamed body is read through: each framing gives the
// same events however the body is chunked, a cut last event is told apart, and an AWS
// fault comes after the events before it and stops the decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/base/framed_events.h"

namespace {

using rt::base::AwsHeaderValue;
using rt::base::AwsMessage;
using rt::base::FramedEventDecoder;
using rt::base::Framing;
using rt::base::SseEvent;

constexpr size_t kBound = 64;

AwsMessage frame(std::string message_type, std::string event_type, std::string payload) {
  return {{{":message-type", {AwsHeaderValue::String, 0, std::move(message_type)}},
           {":event-type", {AwsHeaderValue::String, 0, std::move(event_type)}}},
          std::move(payload)};
}

struct Decoded {
  std::vector<SseEvent> events;
  bool cut = false;
};

// Feeds `body` in chunks of `step` bytes, then finishes.
Decoded decode(Framing framing, std::string_view body, size_t step) {
  FramedEventDecoder d(framing, kBound, kBound);
  Decoded out;
  for (size_t at = 0; at < body.size(); at += step) d.feed(body.substr(at, step), out.events);
  out.cut = d.finish(out.events);
  return out;
}

SseEvent named(std::string event, std::string data) { return {std::move(event), std::move(data), "", std::nullopt}; }

}  // namespace

TEST(FramedEvents, EachFramingChunkedAnyWay) {
  std::string aws = rt::base::encode_aws_message(frame("event", "delta", "{\"a\":1}")) +
                    rt::base::encode_aws_message(frame("event", "stop", ""));
  struct Case {
    Framing framing;
    std::string body;
    std::vector<SseEvent> events;
    bool cut;
  };
  const Case cases[] = {
      {Framing::Sse, "event: a\ndata: 1\n\n: ping\n\ndata: 2\n\n", {named("a", "1"), named("message", "2")}, false},
      {Framing::Sse, "data: 1\n\ndata: 2", {named("message", "1"), named("message", "2")}, true},
      {Framing::JsonLines, "{\"a\":1}\r\n\n  \n{\"b\":2}\n", {named("", "{\"a\":1}"), named("", "{\"b\":2}")}, false},
      {Framing::JsonLines, "{\"a\":1}\n{\"b\"", {named("", "{\"a\":1}"), named("", "{\"b\"")}, true},
      {Framing::AwsEventStream, aws, {named("delta", "{\"a\":1}"), named("stop", "")}, false},
  };
  for (const Case& c : cases)
    for (size_t step = 1; step <= c.body.size(); ++step) {
      Decoded got = decode(c.framing, c.body, step);
      EXPECT_EQ(got.events, c.events) << testing::PrintToString(c.body) << " step " << step;
      EXPECT_EQ(got.cut, c.cut) << testing::PrintToString(c.body) << " step " << step;
    }
}

TEST(FramedEvents, LinesPastTheBoundThrow) {
  for (Framing framing : {Framing::Sse, Framing::JsonLines}) {
    FramedEventDecoder d(framing, kBound, kBound);
    std::vector<SseEvent> out;
    EXPECT_THROW(d.feed(std::string(kBound + 1, 'x'), out), rt::base::TooLarge);
  }
  FramedEventDecoder d(Framing::Sse, kBound, kBound);
  std::vector<SseEvent> out;
  EXPECT_THROW(d.feed("data: " + std::string(40, 'x') + "\ndata: " + std::string(40, 'y') + "\n", out),
               rt::base::TooLarge);
}

// What came before a line over the bound comes out before the refusal, in the same chunk
// as in an earlier one.
TEST(FramedEvents, EventsBeforeALinePastTheBoundComeOutFirst) {
  const std::pair<Framing, std::string> cases[] = {
      {Framing::Sse, "data: 1\n\n"}, {Framing::JsonLines, "{\"a\":1}\n"}};
  for (const auto& [framing, first] : cases) {
    FramedEventDecoder d(framing, kBound, kBound);
    std::vector<SseEvent> out;
    EXPECT_THROW(d.feed(first + std::string(kBound + 1, 'x') + "\n", out), rt::base::TooLarge);
    ASSERT_EQ(out.size(), 1u) << first;
    EXPECT_EQ(out[0].data, framing == Framing::Sse ? "1" : "{\"a\":1}");
  }
}

TEST(FramedEvents, AwsFaultFollowsTheEventsBeforeItAndStopsDecoding) {
  std::string good = rt::base::encode_aws_message(frame("event", "delta", "1"));
  std::string fault = rt::base::encode_aws_message(frame("exception", "throttlingException", "slow down"));
  FramedEventDecoder d(Framing::AwsEventStream, kBound, kBound);
  std::vector<SseEvent> out;
  d.feed(good + fault + good, out);
  EXPECT_EQ(out, std::vector{named("delta", "1")});
  ASSERT_TRUE(d.has_fault());
  std::optional<rt::base::AwsFault> f = d.take_fault();
  ASSERT_TRUE(f && f->message);
  EXPECT_EQ(f->message->payload, "slow down");
  EXPECT_FALSE(d.has_fault());
  d.feed(good, out);  // nothing after the fault, even once taken
  EXPECT_FALSE(d.finish(out));
  EXPECT_EQ(out.size(), 1u);

  // An unreadable frame comes after the frames decoded before it in the same chunk.
  std::string bad = good;
  bad.back() ^= 1;  // the message checksum
  FramedEventDecoder e(Framing::AwsEventStream, kBound, kBound);
  std::vector<SseEvent> events;
  e.feed(good + bad, events);
  EXPECT_EQ(events, std::vector{named("delta", "1")});
  f = e.take_fault();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->message);
  EXPECT_FALSE(f->detail.empty());

  // A body cut inside a frame is a fault at its end.
  FramedEventDecoder cut(Framing::AwsEventStream, kBound, kBound);
  cut.feed(good.substr(0, good.size() - 1), events);
  EXPECT_FALSE(cut.has_fault());
  cut.finish(events);
  EXPECT_TRUE(cut.has_fault());
}

TEST(FramedEvents, DoneMarker) {
  for (std::string_view data : {"[DONE]", "[DONE] trailing"}) EXPECT_TRUE(rt::base::is_done_marker(data));
  for (std::string_view data : {"", " [DONE]", "{\"[DONE]\":1}", "[DONE"}) EXPECT_FALSE(rt::base::is_done_marker(data));
}
