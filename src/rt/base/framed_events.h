// One incremental decoder for the events of a streamed body, whatever their framing:
// server-sent events, JSON Lines (each record an event's data, with no name) or AWS
// event-stream frames (an event named by its `:event-type`, its payload the data).
// An exception or error frame, or a frame that cannot be read, ends an AWS stream: the
// events decoded before it come out first, then `fault()` tells what ended it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/base/aws_event_stream.h"
#include "rt/base/lines.h"
#include "rt/base/sse.h"

namespace rt::base {

enum class Framing { Sse, JsonLines, AwsEventStream };

// What ended an AWS event stream early.
struct AwsFault {
  std::optional<AwsMessage> message;  // an exception or error frame
  std::string detail;                 // else what was wrong with the frame or transfer
  size_t limit = 0;  // the bound the frame passed, in bytes, when that was it
};

// Whether an event's data ends an OpenAI-style stream: the "[DONE]" marker.
inline bool is_done_marker(std::string_view data) { return data.starts_with("[DONE]"); }

class FramedEventDecoder {
 public:
  // A line longer than `max_line` bytes, or an event whose data grows past `max_event`,
  // throws TooLarge (AWS frames have bounds of their own, reported as a fault).
  FramedEventDecoder(Framing framing, size_t max_line, size_t max_event);

  Framing framing() const { return static_cast<Framing>(state_.index()); }
  // Appends to `out` every event that `chunk` completes; nothing once a fault is met.
  void feed(std::string_view chunk, std::vector<SseEvent>& out);
  // At the end of the body: appends the events it completes, and is true when the last
  // of them lacked its end (a record or event cut short, or one whose end was left out).
  bool finish(std::vector<SseEvent>& out);
  // Whether a fault ended the events and is not yet taken; the fault, taken once.
  // Nothing after a fault is decoded, even once it is taken.
  bool has_fault() const;
  std::optional<AwsFault> take_fault();

 private:
  struct Lines {
    JsonLinesDecoder decoder;
    std::vector<std::string> records;  // kept between chunks: no new vector each time
  };
  struct Frames {
    AwsEventStreamDecoder decoder;
    std::vector<AwsMessage> messages;  // kept between chunks
    std::optional<AwsFault> fault;
    bool faulted = false;
  };
  static void frames(Frames& f, std::string_view chunk, bool end, std::vector<SseEvent>& out);

  std::variant<SseDecoder, Lines, Frames> state_;  // in the order of Framing
};

}  // namespace rt::base
