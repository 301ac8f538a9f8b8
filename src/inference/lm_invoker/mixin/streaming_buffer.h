// The stream buffer engine: turns a provider's streamed deltas into ordered output items
// (one text, thinking or tool call per block) and balanced block events.
//
// One `StreamBuffer` record holds the block that is open; its `type` is the block's kind
// (a StreamBufferType text, or "" when none is open). Switching to another kind commits
// the open block to the `LMOutput` and, for text and thinking, emits its end event; a new
// text or thinking block gets a fresh UUID id and a start event. Every started text or
// thinking block gets exactly one end event, even when it stayed empty.
//
// A C++ streaming invoker uses it like this, per streamed response:
//
//   streaming::Host host(self);                 // once: resolves the buffer operations
//   nb::object buffer = streaming::new_buffer();
//   for each delta:
//     co_await streaming::stream_thinking(host, reasoning, buffer, output, streamer);
//     co_await streaming::stream_text(host, content, buffer, output, streamer);
//     co_await streaming::switch_buffer(host, kinds().tool_call, buffer, output, streamer);
//     per tool-call fragment, under the host's key for the call:
//       key equals Buffer(buffer).get(Field::Id) ? streaming::append_arguments(buffer, piece)
//                                                : streaming::start_call(host, key, call, ...);
//   co_await streaming::switch_buffer(host, kinds().none, buffer, output, streamer);
//
// The operations run the mixin's own C++ code while the host's class keeps the mixin's
// methods, and call the Python methods where a subclass overrides them.
#pragma once

#include "rt/coro/task.h"

namespace inference::lm_invoker::streaming {

using rt::coro::Task;

// The StreamBufferType texts (interned, the very objects of the class) and "".
struct Kinds {
  nb::handle citation, text, thinking, tool_call, none;
};
const Kinds& kinds();

// The fields of a StreamBuffer record.
enum class Field { Id, Type, Text, Thinking, ToolCall, Citations };

// Reads and writes the fields of one stream buffer. A record of the StreamBuffer class
// itself is served straight from its own state, without pydantic's attribute hooks (its
// assignments need no validation); any other object through its attributes.
class Buffer {
 public:
  explicit Buffer(nb::handle buffer);

  nb::object get(Field field) const;
  void set(Field field, nb::handle value);
  // `field += delta`. A text held by the buffer alone grows in place, so a block of n
  // deltas costs linear time.
  void append(Field field, nb::handle delta);

 private:
  nb::handle buffer_;
  nb::object dict_;  // the record's own state, for records of the class itself
};

// A new StreamBuffer().
nb::object new_buffer();

// The buffer operations of one host invoker (anything with the mixin's methods and a
// `thinking` configuration). Cheap to copy; make one per stream.
class Host {
 public:
  explicit Host(nb::handle self);

  const nb::object& self() const { return self_; }
  // Whether the host's class keeps the mixin's own operation (no override).
  bool keeps_switch() const { return own_switch_; }
  bool keeps_flush_thinking() const { return own_flush_thinking_; }
  bool keeps_flush_text() const { return own_flush_text_; }
  bool keeps_flush_tool_call() const { return own_flush_tool_call_; }

 private:
  nb::object self_;
  bool own_switch_ = false, own_flush_thinking_ = false, own_flush_text_ = false,
       own_flush_tool_call_ = false;
};

// The host's `_switch_buffer`, `_flush_thinking_buffer`, `_flush_text_buffer` and
// `_flush_tool_call_buffer`.
Task<void> switch_buffer(Host host, nb::object type, nb::object buffer, nb::object output,
                         nb::object streamer);
Task<void> flush_thinking(Host host, nb::object buffer, nb::object output, nb::object streamer);
Task<void> flush_text(Host host, nb::object buffer, nb::object output, nb::object streamer);
void flush_tool_call(const Host& host, nb::handle buffer, nb::handle output);

// One delta of response text or thinking text (the host contract per delta): switch to
// the kind, emit the content event with the block's id, append the delta to the block.
// The caller skips empty deltas, and thinking deltas when thinking is off.
Task<void> stream_text(Host host, nb::object delta, nb::object buffer, nb::object output,
                       nb::object streamer);
Task<void> stream_thinking(Host host, nb::object delta, nb::object buffer, nb::object output,
                           nb::object streamer);

// The tool-call block, for hosts that stream a call's arguments in pieces under a key of
// their own (the Chat Completions stream index, the xAI call id) kept as the buffer's id.
// `start_call` commits the buffered call (through the host's `_flush_tool_call_buffer`),
// then buffers `call` (the streamed mapping: "id", "function" with "name" and
// "arguments") under `key`. `append_arguments` joins `piece` to the buffered call's
// "function" "arguments" text; a null piece adds nothing and a null text becomes the piece.
void start_call(const Host& host, nb::handle key, nb::handle call, nb::handle buffer,
                nb::handle output);
void append_arguments(nb::handle buffer, nb::handle piece);

// The mixin's own implementations, reached by its Python methods.
namespace own {
Task<void> switch_buffer(Host host, nb::object type, nb::object buffer, nb::object output,
                         nb::object streamer);
Task<void> flush_thinking(Host host, nb::object buffer, nb::object output, nb::object streamer);
Task<void> flush_text(Host host, nb::object buffer, nb::object output, nb::object streamer);
void flush_tool_call(nb::handle buffer, nb::handle output);
}  // namespace own

// Called once by the mixin module, after the schema records exist: `mixin` is the
// StreamingBufferMixin class, whose methods are the operations' own.
void init_engine(nb::handle mixin);

}  // namespace inference::lm_invoker::streaming
