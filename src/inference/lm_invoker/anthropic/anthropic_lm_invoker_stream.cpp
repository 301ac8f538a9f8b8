// AnthropicLMInvoker's streamed road: message stream events become response, thinking
// and code block events as they arrive, and the blocks the stream finishes become the
// same output as the standard road.
#include <exception>
#include <map>

#include "inference/_providers/anthropic_client.h"
#include "inference/lm_invoker/anthropic/anthropic_lm_invoker.h"
#include "inference/lm_invoker/emit.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/random_id.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::anthropic {
namespace {

namespace client = providers::anthropic;
using rt::coro::await_py;
using rt::coro::Task;

struct Factories {
  rt::py::Immortal response = rt::py::lookup("ravu_inference.schema.events.ResponseEvent");
  rt::py::Immortal thinking = rt::py::lookup("ravu_inference.schema.events.ThinkingEvent");
  rt::py::Immortal code = rt::py::lookup("ravu_inference.schema.events.CodeEvent");
  rt::py::Immortal response_start = response.attr("start"), thinking_start = thinking.attr("start"),
                   code_start = code.attr("start"), response_content = response.attr("content"),
                   thinking_content = thinking.attr("content"), code_content = code.attr("content");
  rt::py::Immortal mark = interned("mark_first_chunk");
};

const Factories& factories() {
  static constinit rt::py::OnceValue<Factories> f{[] { return new Factories(); }};
  return *f;
}

rt::py::Immortal own_start, own_delta, own_stop;

Task<void> block_start(nb::object block_id, Element event, nb::object streamer) {
  const Factories& f = factories();
  auto block = member(event, "content_block");
  std::string_view type = block ? text_member(*block, "type") : std::string_view();
  nb::handle factory = type == output_type::TEXT              ? f.response_start.get()
                       : type == output_type::THINKING        ? f.thinking_start.get()
                       : type == output_type::SERVER_TOOL_USE ? f.code_start.get()
                                                              : nb::handle();
  if (factory.is_valid()) co_await emit(streamer, factory(block_id));
}

Task<void> block_delta(nb::object block_id, Element event, nb::object streamer) {
  const Factories& f = factories();
  auto delta = member(event, "delta");
  if (!delta) co_return;
  std::string_view type = text_member(*delta, "type");
  if (type == output_type::TEXT_DELTA)
    co_await emit(streamer, f.response_content(block_id, text(text_member(*delta, key::TEXT))));
  else if (type == output_type::THINKING_DELTA)
    co_await emit(streamer, f.thinking_content(block_id, text(text_member(*delta, key::THINKING))));
  else if (type == output_type::INPUT_JSON_DELTA)
    // A function call's argument fragments are code content too, without a start or end.
    co_await emit(streamer, f.code_content(block_id, text(text_member(*delta, "partial_json"))));
}

Task<void> block_stop(Parser& parser, DocRef doc, nb::object block_id, Element event, nb::object output,
                      nb::object streamer) {
  auto block = member(event, "content_block");
  if (!block) co_return;
  co_await parser.block(std::move(doc), *block, std::move(output), std::move(streamer), std::move(block_id));
}

// The events of a stream: ours read in C++, or any asynchronous iterable of events.
// `own` when the stream is ours and nobody else sees it.
class Source {
 public:
  explicit Source(nb::object stream, bool own = false)
      : stream_(std::move(stream)), native_(client::as_message_stream(stream_)), own_(own) {
    if (!native_) iterator_ = stream_.attr("__aiter__")();
  }

  // The reader takes no finished block from message_stop.
  void forget_finished_blocks() {
    if (native_ && own_) native_->forget_finished_blocks();
  }

  Task<std::optional<client::Event>> next() {
    if (native_) co_return co_await native_->next();
    nb::object item;
    std::exception_ptr failure;
    try {
      nb::object step = iterator_.attr("__anext__")();
      item = co_await await_py(std::move(step));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_StopAsyncIteration)) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (!item.is_valid()) co_return std::nullopt;
    co_return reply_element(item);
  }

  Task<void> close() {
    if (native_) co_await native_->close();
  }

 private:
  nb::object stream_, iterator_;
  client::MessageStream* native_;
  bool own_;
};

Task<void> await_result(nb::object pending) { co_await await_py(std::move(pending)); }

// What reading one stream keeps between its events. Each event is handled in a frame
// of its own, so the frame that waits on the network stays small.
class Reading {
 public:
  Reading(nb::object self, nb::object streamer)
      : self_(std::move(self)), streamer_(std::move(streamer)), parser_(self_),
        own_(keeps(self_, "_process_content_block_start", own_start) &&
             keeps(self_, "_process_content_block_delta", own_delta) &&
             keeps(self_, "_process_content_block_stop", own_stop)),
        output_(new_output()), mark_(streamer_.attr(factories().mark.get())) {}

  Parser& parser() { return parser_; }
  bool stopped() const { return stopped_; }
  nb::object finish() { return parser_.postprocess(output_); }

  Task<void> handle(client::Event next) {
    DocRef doc = std::move(next.first);
    Element e = next.second;
    mark_();
    std::string_view type = text_member(e, "type");
    if (type == output_type::CONTENT_BLOCK_START) {
      auto index = member(e, "index");
      nb::object id = uuid4_text();
      ids_[index && index->is_int64() ? index->get_int64().value_unsafe() : -1] = id;
      if (own_)
        co_await block_start(id, e, streamer_);
      else
        co_await await_result(get(self_, "_process_content_block_start")(id, rt::json::wire_value(doc, e), streamer_));
    } else if (type == output_type::CONTENT_BLOCK_DELTA) {
      nb::object id = id_of(e);
      if (own_)
        co_await block_delta(id, e, streamer_);
      else
        co_await await_result(get(self_, "_process_content_block_delta")(id, rt::json::wire_value(doc, e), streamer_));
    } else if (type == output_type::CONTENT_BLOCK_STOP) {
      nb::object id = id_of(e);
      if (own_)
        co_await block_stop(parser_, doc, id, e, output_, streamer_);
      else
        co_await await_result(
            get(self_, "_process_content_block_stop")(id, rt::json::wire_value(doc, e), output_, streamer_));
    } else if (type == output_type::MESSAGE_STOP) {
      auto message = member(e, "message");
      if (!message) providers::raise_error(client::incomplete("The message stream's message_stop event holds no message."));
      parser_.analytics(doc, *message, output_);
      stopped_ = true;
    }
  }

 private:
  // Blocks are keyed by their index, so interleaved blocks keep their own ids.
  nb::object id_of(Element event) const {
    auto index = member(event, "index");
    auto it = index && index->is_int64() ? ids_.find(index->get_int64().value_unsafe()) : ids_.end();
    if (it == ids_.end())
      providers::raise_error(client::incomplete("The message stream sent an event for a content block that never started."));
    return it->second;
  }

  nb::object self_, streamer_;
  Parser parser_;
  bool own_, stopped_ = false;
  nb::object output_, mark_;
  std::map<long long, nb::object> ids_;
};

Task<nb::object> consume(nb::object self, Source& source, nb::object streamer) {
  Reading reading(std::move(self), std::move(streamer));
  // Our own analytics read only the usage and stop details of the finished message.
  if (reading.parser().keeps_analytics()) source.forget_finished_blocks();
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<client::Event> next = co_await source.next();
      if (!next) break;
      co_await reading.handle(std::move(*next));
    }
    if (!reading.stopped()) providers::raise_error(client::incomplete("The message stream ended before its message_stop event."));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await source.close();
  if (failure) std::rethrow_exception(failure);
  co_return reading.finish();
}

// --- the class's hooks -----------------------------------------------------------------

Task<nb::object> start_hook(nb::object, nb::object block_id, nb::object event, nb::object streamer) {
  auto [doc, e] = reply_element(event);
  co_await block_start(block_id, e, streamer);
  co_return nb::none();
}

Task<nb::object> delta_hook(nb::object, nb::object block_id, nb::object event, nb::object streamer) {
  auto [doc, e] = reply_element(event);
  co_await block_delta(block_id, e, streamer);
  co_return nb::none();
}

Task<nb::object> stop_hook(nb::object self, nb::object block_id, nb::object event, nb::object output,
                           nb::object streamer) {
  auto [doc, e] = reply_element(event);
  Parser parser(self);
  co_await block_stop(parser, doc, block_id, e, output, streamer);
  co_return nb::none();
}

}  // namespace

Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config, nb::object streamer) {
  auto call = [&](nb::object api_client) -> Task<nb::object> {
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
      Source source(stream);
      co_return co_await consume(self, source, streamer);
    };
    co_return co_await within(manager, read);
  };
  co_return co_await with_client(self, call);
}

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

void init_stream_hooks(nb::handle cls) {
  own_start = own_member(cls, "_process_content_block_start");
  own_delta = own_member(cls, "_process_content_block_delta");
  own_stop = own_member(cls, "_process_content_block_stop");
}

}  // namespace inference::lm_invoker::anthropic
