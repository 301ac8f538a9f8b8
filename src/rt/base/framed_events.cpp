/*
 * Decodes a streamed body with the one decoder its framing selects, held in a variant, and turns
 * the results into SseEvent values appended to the caller's vector. Server-sent events pass
 * straight through, while JSON Lines records and AWS messages go by a scratch vector that is
 * emptied before the call ends. An oversized line or event reaches the caller as a thrown
 * TooLarge, but trouble in an AWS stream is stored and must be collected with take_fault().
 */
#include "rt/base/framed_events.h"

#include <utility>

namespace rt::base {
namespace {

// The name is set to "" explicitly, because a default SseEvent is named "message".
SseEvent record_event(std::string&& data) { return {"", std::move(data), "", std::nullopt}; }

void move_records(std::vector<std::string>& records, std::vector<SseEvent>& out) {
  for (auto& r : records) out.push_back(record_event(std::move(r)));
  records.clear();
}

}  // namespace

FramedEventDecoder::FramedEventDecoder(Framing framing, size_t max_line, size_t max_event)
    : state_(std::in_place_type<SseDecoder>, max_line, max_event) {
  if (framing == Framing::JsonLines) state_.emplace<Lines>(Lines{JsonLinesDecoder(max_line), {}});
  if (framing == Framing::AwsEventStream) state_.emplace<Frames>();
}

void FramedEventDecoder::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  if (auto* sse = std::get_if<SseDecoder>(&state_)) return sse->feed(chunk, out);
  if (auto* f = std::get_if<Frames>(&state_)) return frames(*f, chunk, false, out);
  Lines& lines = std::get<Lines>(state_);
  lines.records.clear();
  try {
    lines.decoder.feed(chunk, lines.records);
  } catch (const TooLarge&) {
    // The records before the line over the bound come out first, as events do.
    move_records(lines.records, out);
    throw;
  }
  move_records(lines.records, out);
}

bool FramedEventDecoder::finish(std::vector<SseEvent>& out) {
  if (auto* f = std::get_if<Frames>(&state_)) {
    frames(*f, {}, true, out);
    return false;
  }
  // Whatever had its terminator was delivered by feed(), so growth here means the body stopped
  // before a line end or blank line.
  size_t before = out.size();
  if (auto* sse = std::get_if<SseDecoder>(&state_)) {
    sse->finish(out);
  } else {
    Lines& lines = std::get<Lines>(state_);
    lines.records.clear();
    lines.decoder.finish(lines.records);
    move_records(lines.records, out);
  }
  return out.size() > before;
}

// Frames up to the first fault become events; a frame that cannot be read comes after
// every frame decoded before it, also those of the same chunk.
void FramedEventDecoder::frames(Frames& f, std::string_view chunk, bool end, std::vector<SseEvent>& out) {
  if (f.faulted) return;
  std::optional<AwsFault> unreadable;
  try {
    if (end)
      f.decoder.finish();
    else
      f.decoder.feed(chunk, f.messages);
  } catch (const AwsFrameError& e) {
    // Held back rather than stored at once: an exception frame among the messages already decoded
    // came earlier in the stream and takes precedence.
    unreadable = AwsFault{std::nullopt, e.what(), e.limit};
  }
  for (auto& m : f.messages) {
    std::string_view type = m.text(":message-type");
    if (type == "exception" || type == "error") {
      f.fault = AwsFault{std::move(m), "", 0};
      break;
    }
    out.push_back({std::string(m.text(":event-type")), std::move(m.payload), "", std::nullopt});
  }
  f.messages.clear();
  if (!f.fault) f.fault = std::move(unreadable);
  // Set apart from the fault itself, so decoding stays stopped after take_fault() empties it.
  f.faulted = f.fault.has_value();
}

bool FramedEventDecoder::has_fault() const {
  const Frames* f = std::get_if<Frames>(&state_);
  return f && f->fault;
}

std::optional<AwsFault> FramedEventDecoder::take_fault() {
  Frames* f = std::get_if<Frames>(&state_);
  if (!f) return std::nullopt;
  return std::exchange(f->fault, std::nullopt);
}

}  // namespace rt::base
