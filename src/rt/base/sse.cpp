/*
 * Turns the bytes of an event stream into events: feed() strips a leading byte order mark and
 * passes the rest to the line splitter, line() gathers fields, and dispatch() emits an event at
 * each blank line. Fields gathered so far live in members, so an event may span many chunks.
 * finish() flushes the unfinished line before dispatching, since that line may hold the event's
 * last field.
 */
#include "rt/base/sse.h"

namespace rt::base {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

void SseDecoder::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  auto on_line = [&](std::string_view l) { line(l, out); };
  // A byte order mark may open the stream, possibly split across chunks.
  while (bom_matched_ >= 0 && !chunk.empty()) {
    if (chunk[0] != kBom[bom_matched_]) {
      // The bytes matched so far were content after all, so they are replayed ahead of the rest of
      // the chunk.
      lines_.feed(kBom.substr(0, bom_matched_), on_line);
      bom_matched_ = -1;
      break;
    }
    chunk.remove_prefix(1);
    if (++bom_matched_ == static_cast<int>(kBom.size())) bom_matched_ = -1;
  }
  lines_.feed(chunk, on_line);
}

void SseDecoder::finish(std::vector<SseEvent>& out) {
  auto on_line = [&](std::string_view l) { line(l, out); };
  if (bom_matched_ > 0) lines_.feed(kBom.substr(0, bom_matched_), on_line);
  bom_matched_ = -1;
  lines_.finish(on_line);
  dispatch(out);
}

void SseDecoder::line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) return dispatch(out);
  if (line[0] == ':') return;  // comment
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() > max_event_) {
      std::string().swap(data_);
      throw TooLarge("An event of the streamed reply", max_event_);
    }
    data_.append(value);
    // Each data line adds its own "\n", so a lone empty "data:" line leaves data_ non-empty and
    // still yields an event.
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Eighteen digits fit in a long long, so stoll cannot throw.
    if (!value.empty() && value.size() <= 18 &&
        value.find_first_not_of("0123456789") == std::string_view::npos)
      retry_ = std::stoll(std::string(value));
  }
}

void SseDecoder::dispatch(std::vector<SseEvent>& out) {
  // Without data no event is made and the name is dropped, but last_id_ and retry_ carry over to
  // the next event.
  if (!data_.empty()) {
    data_.pop_back();  // the "\n" after the last data line
    SseEvent& e = out.emplace_back();
    if (!event_.empty()) e.event = std::move(event_);
    e.data = std::move(data_);
    e.id = last_id_;
    e.retry = retry_;
    retry_.reset();
  }
  data_.clear();
  event_.clear();
}

}  // namespace rt::base
