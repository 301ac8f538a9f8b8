// Incremental decoder of server-sent event streams (the WHATWG event-stream rules).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/base/lines.h"

namespace rt::base {

struct SseEvent {
  std::string event = "message";  // the `event` field, "message" when absent
  std::string data;               // `data` lines joined by "\n"
  std::string id;                 // the last event id seen on the stream so far
  std::optional<long long> retry; // a `retry` field given since the previous event

  bool operator==(const SseEvent&) const = default;
};

class SseDecoder {
 public:
  // A line longer than `max_line` bytes, or an event whose data grows past `max_event`,
  // throws TooLarge.
  SseDecoder(size_t max_line, size_t max_event) : lines_(true, max_line), max_event_(max_event) {}

  // Appends every event that `chunk` completes to `out`.
  void feed(std::string_view chunk, std::vector<SseEvent>& out);
  // At end of stream: a last event that lacks its blank line is still delivered.
  void finish(std::vector<SseEvent>& out);

 private:
  void line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  LineSplitter lines_;
  size_t max_event_;
  int bom_matched_ = 0;  // bytes of a leading byte order mark seen; -1 once past it
  std::string event_;
  std::string data_;
  std::string last_id_;
  std::optional<long long> retry_;
};

}  // namespace rt::base
