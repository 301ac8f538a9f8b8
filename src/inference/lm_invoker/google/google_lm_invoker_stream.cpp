// GoogleLMInvoker's streamed road: the chunks of generate_content_stream (decoded by our
// client in C++, or any asynchronous iterable of chunks) go through the same part
// processors as a whole reply, as block events, until a chunk gives the finish reason
// (part of ravu_inference.lm_invoker.google_lm_invoker).
#include <exception>
#include <optional>

#include "inference/_providers/event_stream.h"
#include "inference/_providers/google_client.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/google/google_lm_invoker.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/consume.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
namespace gc = providers::google;

// The members read here were read by their types already (the chunk's analytics), but for
// the prompt feedback of a chunk that has candidates.
bool settled(nb::handle chunk) {
  using providers::JsonType;
  nb::object candidates = candidates_of(chunk);
  if (!empty(candidates) && !empty(part_field(nb::object(candidates[0]), "finish_reason"))) return true;
  nb::object feedback = providers::checked(part_field(chunk, "prompt_feedback"), JsonType::Object, "promptFeedback");
  if (feedback.is_none()) return false;
  return !empty(providers::checked(part_field(feedback, "block_reason"), JsonType::Text, "promptFeedback.blockReason"));
}

// Our chunk stream, decoded in C++; a chunk reporting an error raises it.
struct NativeChunks {
  providers::EventStream* events;
  Task<std::optional<nb::object>> next() {
    for (;;) {
      const rt::base::SseEvent* e = co_await events->next();
      if (!e) co_return std::nullopt;
      if (e->data.empty()) continue;
      gc::DocRef doc = rt::json::parse(e->data);
      rt::json::Element root = providers::readable_root(*doc);
      gc::raise_chunk_error(root);
      co_return gc::reply(doc, root);
    }
  }
  Task<void> close() { co_await events->close(); }
};

Task<nb::object> read_stream(nb::object self, nb::object stream, nb::object streamer, nb::object output) {
  static constinit rt::py::Once buffer_cls{
      [] { return lookup("ravu_inference.schema.StreamBuffer"); }};
  nb::object buffer = buffer_cls();
  nb::object hooks[] = {get(self, "_process_text"), get(self, "_process_tool_call"),
                        get(self, "_process_thinking")};
  nb::object code = get(self, "_process_code_exec");
  nb::object code_result = get(self, "_process_code_exec_result");
  nb::object citation = get(self, "_process_citation");
  nb::object analytics = get(self, "_process_analytics");
  nb::object parts_of = get(self, "_get_parts");
  NativeChunks ours{gc::chunk_events(stream)};
  rt::coro::AsyncItems<NativeChunks, nb::object> chunks(stream, ours.events ? &ours : nullptr, &rt::coro::itself);
  bool finished = false;
  auto step = [&](nb::object chunk) -> Task<void> {
    providers::checked(chunk, providers::JsonType::Object, "", true);
    for (nb::handle part : parts_of(chunk)) {
      for (nb::object& hook : hooks) {
        nb::object running = hook(part, output, buffer, streamer);
        co_await await_py(std::move(running));
      }
      nb::object running = code(part, output, streamer);
      co_await await_py(std::move(running));
      code_result(part, output);
    }
    citation(chunk, output, buffer);
    analytics(chunk, output);
    finished = finished || settled(chunk);
  };
  ChunkMark mark(streamer);
  co_await rt::coro::consume(chunks, mark, step);
  if (!finished) {
    static constinit rt::py::Once error{
        [] { return lookup("ravu_inference._http.RemoteProtocolError"); }};
    providers::raise_error(error("The response stream ended before a chunk gave its finish reason."));
  }
  finish_pending_call(buffer, output);
  nb::object flushing = get(self, "_flush_text_buffer")(buffer, output, streamer);
  co_await await_py(std::move(flushing));
  get(self, "_flush_citation_buffer")(buffer, output);
  co_return output;
}

}  // namespace

Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config, nb::object streamer) {
  nb::object models = get(self, "_client").attr("aio").attr("models");
  nb::object calling = models.attr("generate_content_stream")(nb::arg("model") = get(self, "model_name"),
                                                              nb::arg("contents") = messages,
                                                              nb::arg("config") = config_record(config));
  nb::object stream = co_await await_py(std::move(calling));
  nb::object output = lm_output();
  std::exception_ptr failure;
  nb::object result;
  try {
    result = co_await read_stream(self, stream, streamer, output);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Reading stopped early: the stream we opened is closed (ours already is).
    if (nb::hasattr(stream, "aclose")) co_await await_py(stream.attr("aclose")());
    std::rethrow_exception(failure);
  }
  co_return result;
}

}  // namespace inference::lm_invoker::google
