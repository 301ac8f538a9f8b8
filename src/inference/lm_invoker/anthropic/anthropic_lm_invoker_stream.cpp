// AnthropicLMInvoker's streamed road: message stream events become response, thinking
// and code block events as they arrive, and the blocks the stream finishes become the
// same output as the standard road.
#include <exception>

#include "inference/_providers/anthropic_message_stream.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/anthropic/anthropic_lm_invoker.h"
#include "inference/lm_invoker/emit.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/consume.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::anthropic {
namespace {

namespace client = providers::anthropic;
using client::BlockKind;
using client::DeltaKind;
using rt::coro::await_py;
using rt::coro::Task;

// The event factories the stream uses, looked up together and then reused for each event. Members
// initialise in declaration order, so the three event classes must stay above the bound `start`
// and `content` attributes taken from them.
struct Factories {
  rt::py::Immortal response = rt::py::lookup("ravu_inference.schema.events.ResponseEvent");
  rt::py::Immortal thinking = rt::py::lookup("ravu_inference.schema.events.ThinkingEvent");
  rt::py::Immortal code = rt::py::lookup("ravu_inference.schema.events.CodeEvent");
  rt::py::Immortal response_start = response.attr("start"), thinking_start = thinking.attr("start"),
                   code_start = code.attr("start"), response_content = response.attr("content"),
                   thinking_content = thinking.attr("content"), code_content = code.attr("content");
};

// The static is constant-initialised, so no Python lookup happens while the program loads; the
// lookups sit in the lambda that builds the table.
const Factories& factories() {
  static constinit rt::py::OnceValue<Factories> f{[] { return new Factories(); }};
  return *f;
}

// The class's own three block hooks, filled by init_stream_hooks. Reading compares an instance's
// hooks with these to learn whether a subclass has replaced one.
rt::py::Immortal own_start, own_delta, own_stop;

// The start of a block of kind `kind`.
Task<void> block_start(nb::object block_id, BlockKind kind, nb::object streamer) {
  const Factories& f = factories();
  // A kind without a factory leaves the handle null, and the block then starts without an event.
  nb::handle factory = kind == BlockKind::Text            ? f.response_start.get()
                       : kind == BlockKind::Thinking      ? f.thinking_start.get()
                       : kind == BlockKind::ServerToolUse ? f.code_start.get()
                                                          : nb::handle();
  if (factory.is_valid()) co_await emit(streamer, factory(block_id));
}

// A block's `delta` of kind `kind` (Other when the event holds none).
Task<void> block_delta(nb::object block_id, DeltaKind kind, std::optional<Element> delta, nb::object streamer) {
  const Factories& f = factories();
  // Text, Thinking and InputJson dereference `delta`, so a caller must pass those kinds only with
  // a delta present. Other reaches the default case and emits nothing.
  switch (kind) {
    case DeltaKind::Text:
      co_await emit(streamer, f.response_content(block_id, text(providers::text_of(*delta, key::TEXT, "delta.text"))));
      break;
    case DeltaKind::Thinking:
      co_await emit(streamer,
                    f.thinking_content(block_id, text(providers::text_of(*delta, key::THINKING, "delta.thinking"))));
      break;
    case DeltaKind::InputJson:
      // A function call's argument fragments are code content too, without a start or end.
      co_await emit(streamer,
                    f.code_content(block_id, text(providers::text_of(*delta, "partial_json", "delta.partial_json"))));
      break;
    default:
      break;
  }
}

// `parser` is held by reference across the suspension, so the caller must keep it alive until this
// task ends; the other arguments live in the coroutine's own frame. A stop event without a block
// leaves the output untouched.
Task<void> block_stop(Parser& parser, DocRef doc, nb::object block_id, BlockKind kind, std::optional<Element> block,
                      nb::object output, nb::object streamer) {
  if (!block) co_return;
  co_await parser.block(std::move(doc), kind, *block, kStreamedBlock, std::move(output), std::move(streamer),
                        std::move(block_id));
}

// The block or delta a hook's event holds, and its kind (Other when it holds none).
std::optional<Element> block_of(Element event) {
  return providers::typed_member(event, "content_block", "content_block", providers::JsonType::Object);
}
BlockKind kind_of(const std::optional<Element>& block) {
  return block ? client::block_kind(*block, kStreamedBlock.type) : BlockKind::Other;
}
DeltaKind delta_kind_of(const std::optional<Element>& delta) {
  return delta ? client::delta_kind(*delta, "delta.type") : DeltaKind::Other;
}

// The events of a stream, typed: ours read in C++, or any asynchronous iterable of
// events. `own` when the stream is ours and nobody else sees it.
class Source {
 public:
  explicit Source(nb::object stream, bool own = false)
      : items_(stream, client::as_message_stream(stream), client::EventTyper()), own_(own) {
    // native() is null when the stream is some other asynchronous iterable, which is then read
    // without this step.
    if (client::MessageStream* s = items_.native()) s->name_blocks();
  }

  // The reader takes no finished block from message_stop.
  void forget_finished_blocks() {
    // Both conditions matter: a native stream that came through a client object may still be read
    // by someone else, so it keeps its finished blocks.
    if (items_.native() && own_) items_.native()->forget_finished_blocks();
  }

  Task<std::optional<client::StreamEvent>> next() { return items_.next(); }
  Task<void> close() { return items_.close(); }

 private:
  rt::coro::AsyncItems<client::MessageStream, client::StreamEvent, client::EventTyper> items_;
  bool own_;
};

// Drops whatever value the hook's awaitable gives, so a subclass's hook may return anything.
Task<void> await_result(nb::object pending) { co_await await_py(std::move(pending)); }

// What reading one stream keeps between its events. Each event is handled in a frame
// of its own, so the frame that waits on the network stays small.
class Reading {
 public:
  // Replacing one hook turns `own_` off for all three. If a subclass overrides only the delta
  // hook, start and stop also go through Python attributes and land in start_hook and stop_hook
  // below, which do the same work as the direct calls.
  Reading(nb::object self, nb::object streamer)
      : self_(std::move(self)), streamer_(std::move(streamer)), parser_(self_),
        own_(keeps(self_, "_process_content_block_start", own_start) &&
             keeps(self_, "_process_content_block_delta", own_delta) &&
             keeps(self_, "_process_content_block_stop", own_stop)),
        output_(new_output()) {}

  Parser& parser() { return parser_; }
  bool stopped() const { return stopped_; }
  nb::object finish() { return parser_.postprocess(output_); }

  // With `own_` set, the block functions are called directly and no Python event is built;
  // otherwise each block event goes to the hook of its type. Event kinds not named here are
  // skipped.
  Task<void> handle(client::StreamEvent e) {
    switch (e.kind) {
      case client::EventKind::BlockStart:
        if (own_)
          co_await block_start(e.block_id, e.block, streamer_);
        else
          co_await await_result(hook("_process_content_block_start", e));
        break;
      case client::EventKind::BlockDelta:
        if (own_)
          co_await block_delta(e.block_id, e.delta, e.part, streamer_);
        else
          co_await await_result(hook("_process_content_block_delta", e));
        break;
      case client::EventKind::BlockStop:
        if (own_)
          co_await block_stop(parser_, e.part_doc, e.block_id, e.block, e.part, output_, streamer_);
        else
          co_await await_result(hook("_process_content_block_stop", e));
        break;
      case client::EventKind::MessageStop:
        // The analytics below dereference the message, so a message_stop without one must raise
        // first.
        if (!e.part) providers::raise_error(client::incomplete("The message stream's message_stop event holds no message."));
        parser_.analytics(e.part_doc, *e.part, output_);
        // consume checks this flag to tell a finished message from a stream that merely ran out.
        stopped_ = true;
        break;
      default:
        break;
    }
  }

 private:
  // A subclass's block hook: it takes the event as the Python face shows it.
  nb::object hook(const char* name, const client::StreamEvent& e) {
    // Looked up on the instance by name, so an override is found wherever it is defined.
    nb::object f = get(self_, name), event = client::python_event(e);
    // The stop hook takes four arguments, the others three: only a finished block adds to the
    // output.
    return e.kind == client::EventKind::BlockStop ? f(e.block_id, event, output_, streamer_)
                                                  : f(e.block_id, event, streamer_);
  }

  nb::object self_, streamer_;
  // Declared after `self_` because it is constructed from it.
  Parser parser_;
  bool own_, stopped_ = false;
  // One object for the whole stream: each block stop and the analytics receive it, and postprocess
  // turns it into the result.
  nb::object output_;
};

// `source` is borrowed, so the caller must keep it alive until the task ends.
Task<nb::object> consume(nb::object self, Source& source, nb::object streamer) {
  ChunkMark mark(streamer);
  Reading reading(std::move(self), streamer);
  // Our own analytics read only the usage and stop details of the finished message.
  if (reading.parser().keeps_analytics()) source.forget_finished_blocks();
  // Captures `reading` by reference, which is sound because the consume call below is awaited
  // while this frame still holds it.
  auto step = [&reading](client::StreamEvent e) { return reading.handle(std::move(e)); };
  co_await rt::coro::consume(source, mark, step);
  // A stream may end without an error and still be cut short. If it gives a block's start, delta
  // and stop and then ends, this raises instead of returning a partial output, though the events
  // already emitted stay emitted.
  if (!reading.stopped()) providers::raise_error(client::incomplete("The message stream ended before its message_stop event."));
  co_return reading.finish();
}

// --- the class's hooks -----------------------------------------------------------------

Task<nb::object> start_hook(nb::object, nb::object block_id, nb::object event, nb::object streamer) {
  // The block kind is read again from the Python event, so an override that passes on a changed
  // event changes what is emitted.
  auto [doc, e] = reply_element(event);
  co_await block_start(block_id, kind_of(block_of(e)), streamer);
  co_return nb::none();
}

Task<nb::object> delta_hook(nb::object, nb::object block_id, nb::object event, nb::object streamer) {
  auto [doc, e] = reply_element(event);
  // An event without a delta yields kind Other, so block_delta emits nothing for it.
  std::optional<Element> delta = providers::typed_member(e, "delta", "delta", providers::JsonType::Object);
  co_await block_delta(block_id, delta_kind_of(delta), delta, streamer);
  co_return nb::none();
}

Task<nb::object> stop_hook(nb::object self, nb::object block_id, nb::object event, nb::object output,
                           nb::object streamer) {
  auto [doc, e] = reply_element(event);
  // A hook called from Python has no Reading to borrow a parser from, so it builds one for each
  // call. What must last between blocks travels in `output`.
  Parser parser(self);
  std::optional<Element> block = block_of(e);
  co_await block_stop(parser, doc, block_id, kind_of(block), block, output, streamer);
  co_return nb::none();
}

}  // namespace

// `call` and `read` are coroutine lambdas that capture by reference, so their closures and this
// frame must outlive the tasks they make. Awaiting them here ensures that; handing an unawaited
// task out would leave dangling references.
Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config, nb::object streamer) {
  auto call = [&](nb::object api_client) -> Task<nb::object> {
    // A null result means the client is not our native one, and the request goes through its
    // Python `beta.messages.stream` method instead.
    if (providers::ApiClient* api = client::api_of(api_client)) {
      // The arguments end in the request body: the held stream keeps none of them.
      nb::object stream = co_await client::open_stream(
          *api, client::prepare(client::kMessagesStream, nb::tuple(), request_kwargs(self, messages, config)));
      Source source(stream, true);
      co_return co_await consume(self, source, streamer);
    }
    nb::dict kwargs = request_kwargs(self, messages, config);
    nb::object manager = call_kwargs(api_client.attr("beta").attr("messages").attr("stream"), kwargs);
    auto read = [&](nb::object stream) -> Task<nb::object> {
      // Not marked as own: the client's manager supplied this stream and may still use it, so its
      // finished blocks are kept.
      Source source(stream);
      co_return co_await consume(self, source, streamer);
    };
    co_return co_await within(manager, read);
  };
  co_return co_await with_client(self, call);
}

// The hook names here must match those in Reading and init_stream_hooks, since the hooks are found
// by name.
void add_stream_members(rt::py::ClassBuilder& b) {
  using rt::coro::async_fn;
  b.method("_invoke_streaming", async_fn(b.qualname("_invoke_streaming"), &invoke_streaming), nb::arg("self"),
           nb::arg("messages"), nb::arg("config"), nb::arg("streamer"));
  b.method("_process_content_block_start", async_fn(b.qualname("_process_content_block_start"), &start_hook),
           nb::arg("self"), nb::arg("block_id"), nb::arg("event"), nb::arg("streamer"));
  b.method("_process_content_block_delta", async_fn(b.qualname("_process_content_block_delta"), &delta_hook),
           nb::arg("self"), nb::arg("block_id"), nb::arg("event"), nb::arg("streamer"));
  b.method("_process_content_block_stop", async_fn(b.qualname("_process_content_block_stop"), &stop_hook),
           nb::arg("self"), nb::arg("block_id"), nb::arg("event"), nb::arg("output"), nb::arg("streamer"));
}

// Needs the built class, with add_stream_members already applied. It must run before the first
// stream is read, because Reading compares against these three values.
void init_stream_hooks(nb::handle cls) {
  own_start = own_member(cls, "_process_content_block_start");
  own_delta = own_member(cls, "_process_content_block_delta");
  own_stop = own_member(cls, "_process_content_block_stop");
}

}  // namespace inference::lm_invoker::anthropic
