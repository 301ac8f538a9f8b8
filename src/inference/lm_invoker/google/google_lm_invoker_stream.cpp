// GoogleLMInvoker's streamed road: the chunks of generate_content_stream (decoded by our
// client in C++, or any asynchronous iterable of chunks) go through the same part
// processors as a whole reply, as block events, until a chunk gives the finish reason
// (part of ravu_inference.lm_invoker.google_lm_invoker).
#include <exception>

#include "inference/_providers/event_stream.h"
#include "inference/_providers/google_client.h"
#include "inference/lm_invoker/google/google_lm_invoker.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
namespace gc = providers::google;

bool settled(nb::handle chunk) {
  nb::object candidates = part_field(chunk, "candidates");
  if (!empty(candidates) && !empty(part_field(nb::object(candidates[0]), "finish_reason"))) return true;
  nb::object feedback = part_field(chunk, "prompt_feedback");
  return !feedback.is_none() && !empty(part_field(feedback, "block_reason"));
}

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
  providers::EventStream* native = gc::chunk_events(stream);
  nb::object iterator = native ? nb::object() : stream.attr("__aiter__")();
  bool finished = false;
  for (;;) {
    nb::object chunk;
    if (native) {
      const rt::base::SseEvent* e = co_await native->next();
      if (!e) break;
      if (e->data.empty()) continue;
      gc::DocRef doc = rt::json::parse(e->data);
      if (doc->native()) gc::raise_chunk_error(doc->root());
      chunk = doc->native() ? gc::reply(doc, doc->root()) : rt::json::wire_value(doc);
    } else {
      std::exception_ptr failure;
      try {
        nb::object step = iterator.attr("__anext__")();
        chunk = co_await await_py(std::move(step));
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_StopAsyncIteration)) failure = std::current_exception();
      }
      if (failure) std::rethrow_exception(failure);
      if (!chunk.is_valid()) break;
    }
    streamer.attr("mark_first_chunk")();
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
  }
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
    // Reading stopped early: the transfer is stopped too.
    if (nb::hasattr(stream, "aclose")) co_await await_py(stream.attr("aclose")());
    std::rethrow_exception(failure);
  }
  co_return result;
}

}  // namespace inference::lm_invoker::google
