// DatasaurLMInvoker: complete and streamed responses into LMOutput, with the
// deployment's retrieval contexts as citations.
#include "inference/lm_invoker/gateways/gateways.h"
#include "inference/lm_invoker/gateways/schema/datasaur.h"
#include "rt/coro/async_iter.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker::datasaur {
namespace {

using gateways::get;
using gateways::present;
using lm_invoker::text;
using gateways::truthy;
using rt::coro::await_py;
using rt::coro::Task;

// Turns Datasaur responses, complete or streamed, into an LMOutput. For a complete reply,
// process_standard_output rejects error responses, feeds every choice's message to the text step,
// then runs the citation and analytics steps once. For a stream, process_streaming_output passes
// one buffer and one output through every chunk's steps and flushes the buffer at the end. Both
// paths fetch their steps from self by Python name, so a subclass override takes part, and both
// build citations through build_citations. The Python classes they need are looked up once and
// shared.
struct Types {
  rt::py::Immortal output = rt::py::lookup("ravu_inference.schema.LMOutput");
  rt::py::Immortal buffer = rt::py::lookup("ravu_inference.schema.StreamBuffer");
  rt::py::Immortal chunk = rt::py::lookup("ravu_core.schema.Chunk");
  rt::py::Immortal citation = rt::py::lookup("ravu_inference.schema.StreamBufferType.CITATION");
};
// The static has no run-time initialiser of its own; the lookups in Types wait until a value is
// first needed.
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

// The member `name` of a wire object, a record or a mapping; None when absent.
nb::object member(nb::handle obj, std::string_view name) {
  if (obj.is_none()) return nb::none();
  nb::str key = text(name);
  if (PyDict_Check(obj.ptr())) {
    // A null result means either a missing key or a failed lookup, and only PyErr_Occurred tells
    // them apart. The reference is borrowed from the dict, so the return takes its own.
    PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }
  return nb::getattr(obj, key, nb::none());
}

// One Chunk per context, in order. A context that is no valid chunk is skipped with a
// warning: the answer it came with is still good.
nb::list build_citations(nb::handle self, nb::handle contexts) {
  nb::list chunks;
  for (nb::handle context : contexts) {
    // This runs outside the try block, so an error raised by model_dump itself ends the whole call
    // instead of skipping one context.
    nb::object fields = nb::hasattr(context, "model_dump") ? nb::object(context.attr("model_dump")())
                                                           : nb::borrow(context);
    try {
      // Raised inside the try so that a context that is no dict takes the same skip path as one
      // Chunk rejects: a dict, a plain string and another dict give two chunks and one warning.
      if (!PyDict_Check(fields.ptr())) rt::py::raise_type_error("a context must be a JSON object");
      chunks.append(lm_invoker::call_kwargs(types().chunk.get(), fields));
    } catch (nb::python_error& e) {
      // Pydantic's ValidationError is a ValueError, so bad field values land here too. Other
      // exceptions are passed on.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      get(self, "_logger").attr("warning")("Skipping a Datasaur context that is not a valid citation: %s",
                                           rt::py::error_value(e));
    }
  }
  return chunks;
}

void process_text(nb::handle, nb::handle message, nb::handle output) {
  nb::object content = member(message, "content");
  // Content may be None or a list of parts; only non-empty text is added.
  if (PyUnicode_Check(content.ptr()) && PyUnicode_GET_LENGTH(content.ptr()) > 0)
    output.attr("add_text")(content);
}

void process_citations(nb::handle self, nb::handle response, nb::handle output) {
  if (!truthy(get(self, "citations"))) return;
  nb::object contexts = member(response, key::CONTEXTS);
  if (!present(contexts)) return;
  nb::list chunks = build_citations(self, contexts);
  // When every context was skipped, the output gets no citation call at all.
  if (nb::len(chunks)) output.attr("add_citation")(chunks);
}

nb::object process_standard_output(nb::handle self, nb::handle result) {
  get(self, "_raise_if_response_error")(result);
  nb::object output = types().output();
  nb::object text_step = get(self, "_process_text");
  nb::object choices = member(result, "choices");
  // Iterating None would raise a TypeError, so a reply without choices goes straight on to
  // citations and analytics.
  if (!choices.is_none())
    for (nb::handle choice : choices) {
      nb::object message = member(choice, "message");
      if (!message.is_none()) text_step(message, output);
    }
  get(self, "_process_citations")(result, output);
  get(self, "_process_analytics")(result, output);
  return output;
}

Task<nb::object> process_citation_delta(nb::object self, nb::object response, nb::object buffer,
                                        nb::object output, nb::object streamer) {
  if (!truthy(get(self, "citations"))) co_return nb::none();
  nb::object contexts = member(response, key::CONTEXTS);
  if (!present(contexts)) co_return nb::none();
  // The flush must come before the type changes, or the pending content would be flushed from a
  // buffer already marked as citation. Later chunks with contexts find the type set and skip the
  // flush.
  if (!buffer.attr("type").equal(types().citation.get())) {
    co_await await_py(get(self, "_flush_text_buffer")(buffer, output, streamer));
    buffer.attr("type") = types().citation.get();
  }
  nb::list chunks = build_citations(self, contexts);
  if (nb::len(chunks)) output.attr("add_citation")(chunks);
  co_return nb::none();
}

Task<nb::object> process_streaming_output(nb::object self, nb::object result, nb::object streamer) {
  nb::object buffer = types().buffer();
  nb::object output = types().output();
  // The steps are fetched once, before the loop, so replacing one on the instance in mid-stream
  // has no effect on this call.
  nb::object raise_error = get(self, "_raise_if_response_error");
  nb::object text_delta = get(self, "_process_text_delta");
  nb::object analytics = get(self, "_process_analytics");
  nb::object citation_delta = get(self, "_process_citation_delta");
  nb::object chunks = rt::coro::aiter(result);
  for (;;) {
    nb::object chunk = co_await rt::coro::anext(chunks);
    // The end of the stream is an invalid object, which is distinct from a chunk that is None.
    if (!chunk.is_valid()) break;

    // Checked first, so an error chunk neither marks the first chunk nor adds to the output.
    raise_error(chunk);
    if (!streamer.is_none()) streamer.attr("mark_first_chunk")();
    bool finished = false;
    nb::object choices = member(chunk, "choices");
    if (!choices.is_none())
      for (nb::handle choice : choices) {
        nb::object delta = member(choice, "delta");
        if (delta.is_none()) continue;
        co_await await_py(text_delta(delta, buffer, output, streamer));
        // The flag starts afresh with each chunk and is set when any choice carries a finish
        // reason. If one chunk brings the reason and a later one the usage, analytics runs for
        // both.
        finished = finished || present(member(choice, "finish_reason"));
      }
    // Usage counts wherever it comes, the last chunk without choices included.
    if (finished || !member(chunk, key::USAGE).is_none()) analytics(chunk, output);
    // Comes after the text deltas, so text in the same chunk is already buffered when the switch
    // to citations flushes it.
    co_await await_py(citation_delta(chunk, buffer, output, streamer));
  }
  // Emits what is still buffered after the last chunk; without it the tail of the answer could be
  // lost.
  co_await await_py(get(self, "_flush_text_buffer")(buffer, output, streamer));
  co_return output;
}

}  // namespace
}  // namespace inference::lm_invoker::datasaur

namespace inference::lm_invoker::gateways {

// Binds the functions above under the names their callers look up on self. The error check, text
// delta, flush and analytics steps are not bound here, so the class must have them from elsewhere,
// such as its base.
void add_datasaur_output_members(rt::py::ClassBuilder& b) {
  using namespace datasaur;
  using rt::coro::async_fn;
  b.method("_process_standard_output", &process_standard_output, nb::arg("self"), nb::arg("result"));
  b.method("_process_streaming_output",
           async_fn(b.qualname("_process_streaming_output"), &process_streaming_output),
           nb::arg("self"), nb::arg("result"), nb::arg("streamer").none());
  b.method("_process_text", &process_text, nb::arg("self"), nb::arg("message"), nb::arg("output"));
  b.method("_process_citations", &process_citations, nb::arg("self"), nb::arg("response"),
           nb::arg("output"));
  b.method("_process_citation_delta",
           async_fn(b.qualname("_process_citation_delta"), &process_citation_delta), nb::arg("self"),
           nb::arg("response"), nb::arg("buffer"), nb::arg("output"), nb::arg("streamer").none());
}

}  // namespace inference::lm_invoker::gateways
