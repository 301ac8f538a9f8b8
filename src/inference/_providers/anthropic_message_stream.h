// The message stream of our Anthropic client (`AsyncMessageStream`): the events of a
// streamed message, accumulated as the Anthropic package's message stream does, each
// typed once for its reader.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inference/_providers/anthropic_client.h"

namespace inference::providers::anthropic {

// What an event of a message stream is; Other for "ping" and kinds the API may add.
enum class EventKind : unsigned char {
  MessageStart,
  MessageDelta,
  MessageStop,
  BlockStart,
  BlockDelta,
  BlockStop,
  Other
};

// One event of a message stream, typed once: its kind, the block it concerns and what
// its reader takes of it (the block a start opens, a delta's `delta`, the finished block
// of a stop, the finished message of message_stop; absent when the event holds none),
// with the kind of that block or delta.
struct StreamEvent {
  StreamEvent(EventKind kind, DocRef doc, rt::json::Element event)
      : kind(kind), doc(doc), event(event), part_doc(std::move(doc)) {}

  EventKind kind = EventKind::Other;
  BlockKind block = BlockKind::Other;  // of the block a start opens or a stop finishes
  DeltaKind delta = DeltaKind::Other;  // of a delta's `delta`
  long long index = -1;  // a block event's index
  nb::object block_id;   // a block event's block, named at its start for a reader that names blocks
  DocRef doc;            // the event as it came
  rt::json::Element event;
  DocRef part_doc;  // holds `part`
  std::optional<rt::json::Element> part;
  bool finished = false;  // `part` is the finished block or message, no member of `event`
};

// The event as the Python face shows it: a stop carries its finished block as
// `content_block`, message_stop its finished message as `message`.
nb::object python_event(const StreamEvent& e);

// Types the events of a message stream another library read (any asynchronous iterable
// of events) as ours are typed, naming each block at its start.
class EventTyper {
 public:
  StreamEvent operator()(nb::handle item);

 private:
  std::map<long long, nb::object> ids_;
};

// Our message stream: `content_block_stop` carries the finished `content_block`,
// `message_stop` the finished `message`. An `error` event raises the family's status
// error; a delta or stop of a block never started raises the incomplete-stream error; a
// block started at an index already used raises, naming the index (what the first block
// held would otherwise be lost). A member the stream or its reader takes (an event's
// `type` and `index`, a block's start, a delta, the usage and stop reason) present with
// another type than the event's published type gives it raises, naming its path from the
// event's root.
class MessageStream {
 public:
  explicit MessageStream(nb::object events);  // a Python AsyncStream of our transport
  MessageStream(MessageStream&&) noexcept = default;

  // The next event, or nothing at the end of the body.
  rt::coro::Task<std::optional<StreamEvent>> next();
  rt::coro::Task<void> close();
  // Whether `message_stop` arrived; the finished message it carried, parsed anew.
  bool finished() const { return final_.has_value(); }
  Event final_message() const;
  nb::handle events() const { return events_; }
  // For a reader that takes each block from its content_block_stop and nothing but the
  // message's own members from message_stop: finished blocks are not kept, so the
  // message (and the final message) holds only the blocks still open at its stop.
  void forget_finished_blocks() { forget_finished_ = true; }
  // For a reader that wants each block named (`StreamEvent::block_id`).
  void name_blocks() { name_blocks_ = true; }

  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  // What a held stream keeps is JSON text, never a parsed event: a document costs
  // several times its text. A block keeps its start and what its deltas added until it
  // stops, then only the finished block.
  struct Growth {
    std::optional<std::string> text, thinking, signature, input, content, encrypted;
    std::vector<std::string> citations;  // JSON of each citation delta
  };
  struct Block {
    std::string json;  // JSON of the block its content_block_start gave, or the finished block
    std::unique_ptr<Growth> grown;  // made at the first delta that adds anything
    BlockKind kind = BlockKind::Other;
    bool finished_input = false;  // `json` is finished and its `input` came from deltas
    bool open = true;             // no content_block_stop yet
    nb::object id;                // its name, for a reader that names blocks
  };

  StreamEvent handle(EventKind kind, DocRef doc);
  void start_message(StreamEvent& e);
  void start_block(StreamEvent& e);
  void grow_block(StreamEvent& e);
  void stop_block(StreamEvent& e);
  void grow_message(StreamEvent& e);
  void stop_message(StreamEvent& e);

  // The event's block, and names it; nullptr for a finished block not kept (its index
  // and name only are), which later events for it change nothing of.
  Block* block_at(StreamEvent& e);
  Growth& grown(Block& b);
  std::string block_json(const Block& b) const;
  std::string message_json() const;

  nb::object events_;
  std::optional<std::string> message_;  // JSON of the message its message_start gave
  std::map<long long, Block> blocks_;
  std::map<long long, nb::object> forgotten_;  // index to name
  std::vector<std::pair<std::string, std::string>> delta_, usage_;  // merged members (JSON)
  std::optional<std::string> final_;  // JSON of the finished message
  bool forget_finished_ = false, name_blocks_ = false;
};

// Starts a stream of a prepared call (sent with `"stream": true`): the Python
// `AsyncMessageStream` over it.
rt::coro::Task<nb::object> open_stream(ApiClient& api, Prepared call);
// The stream behind an `AsyncMessageStream`, or nullptr.
MessageStream* as_message_stream(nb::handle h);

}  // namespace inference::providers::anthropic
