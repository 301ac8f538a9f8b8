// ravu_inference.lm_invoker.mixin.streaming_buffer_mixin: the switch-and-commit mixin of
// streaming provider invokers. It keeps no state: every operation works on the stream's
// own StreamBuffer and LMOutput, so concurrent streams of one invoker share nothing.
#include "inference/lm_invoker/mixin/streaming_buffer.h"
#include "inference/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::mixin {
namespace {

constexpr const char* kModule = "ravu_inference.lm_invoker.mixin.streaming_buffer_mixin";

namespace st = streaming;
using rt::coro::Task;

// Calls the `own::` code and not the dispatching form: a subclass override that calls
// `super()._switch_buffer` would otherwise be sent back to itself without end. The same holds for
// the two flushes below.
Task<void> switch_buffer(nb::object self, nb::object type_, nb::object buffer, nb::object output,
                         nb::object streamer) {
  // A `Host` is built per call, so the flushes made inside the switch still honour the overrides
  // of the object's class.
  return st::own::switch_buffer(st::Host(self), std::move(type_), std::move(buffer),
                                std::move(output), std::move(streamer));
}

Task<void> flush_thinking(nb::object self, nb::object buffer, nb::object output,
                          nb::object streamer) {
  return st::own::flush_thinking(st::Host(self), std::move(buffer), std::move(output),
                                 std::move(streamer));
}

Task<void> flush_text(nb::object self, nb::object buffer, nb::object output, nb::object streamer) {
  return st::own::flush_text(st::Host(self), std::move(buffer), std::move(output),
                             std::move(streamer));
}

// One response or thinking delta the way a C++ streaming invoker feeds it (private: for
// tests and benchmarks of that road).
template <bool Thinking>
Task<void> stream_delta(nb::object host, nb::object delta, nb::object buffer, nb::object output,
                        nb::object streamer) {
  // Uses the dispatching forms, so an override in the host's class takes part just as it would in
  // a real stream.
  return (Thinking ? st::stream_thinking : st::stream_text)(
      st::Host(host), std::move(delta), std::move(buffer), std::move(output), std::move(streamer));
}

// One streamed tool-call fragment under `key`: it continues the buffered call when the
// buffer holds that key, else starts a new call with the fragment (private, as above).
void stream_tool_call(nb::handle host, nb::handle key, nb::handle fragment, nb::handle buffer,
                      nb::handle output) {
  // Expects the buffer to be switched to the tool-call kind already. Fragments with keys 0, 0 and
  // 1 and arguments `{"a":`, `1}` and `{}` give one committed call with `{"a":1}` when the third
  // arrives, and leave the third buffered until the next flush.
  nb::object held = st::Buffer(buffer).get(st::Field::Id);
  int same = PyObject_RichCompareBool(held.ptr(), key.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  // A continuing fragment contributes only its arguments; its id and name are not read. A starting
  // fragment is handed over whole, and later pieces may be joined into that same mapping, so the
  // caller should not reuse it.
  if (same)
    st::append_arguments(buffer, fragment["function"]["arguments"]);
  else
    st::start_call(st::Host(host), key, fragment, buffer, output);
}

}  // namespace

void init_streaming_buffer_mixin() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a mixin class that turns streamed deltas into ordered output items.");

  // The engine interns its own copies of these four texts, so a change here has to be made in
  // `init_engine` too.
  rt::py::ClassBuilder key("Key", kModule);
  key.doc("Defines constants for tool call keys.");
  key.attr("FUNCTION", nb::str("function"))
      .attr("FUNCTION_NAME", nb::str("name"))
      .attr("FUNCTION_ARGUMENTS", nb::str("arguments"))
      .attr("ID", nb::str("id"));
  m.attr("Key") = key.build();

  rt::py::ClassBuilder b("StreamingBufferMixin", kModule);
  b.doc(
      "Mixin class that provides streaming buffer state management functionality.\n\n"
      "Only one kind of block is open at a time. Switching to another kind commits the "
      "open block to the output as one item and, for text and thinking, emits its end "
      "event; a new text or thinking block gets a fresh id and a start event.");
  // Empty slots mean the mixin adds no instance storage of its own, which keeps it easy to combine
  // with other base classes.
  b.attr("__slots__", nb::tuple());
  // The four method names registered here must match those in `init_engine`, which fetches the
  // functions from the class by name and throws if one is missing.
  b.method("_switch_buffer", rt::coro::async_fn(b.qualname("_switch_buffer"), &switch_buffer),
           nb::arg("self"), nb::arg("type_").none(), nb::arg("buffer").none(),
           nb::arg("output").none(), nb::arg("streamer").none(),
           "Closes the open block and opens one of kind `type_`, unless it is open already.");
  b.method("_flush_thinking_buffer",
           rt::coro::async_fn(b.qualname("_flush_thinking_buffer"), &flush_thinking),
           nb::arg("self"), nb::arg("buffer").none(), nb::arg("output").none(),
           nb::arg("streamer").none(),
           "Ends an open thinking block and adds its thinking to the output.");
  b.method("_flush_text_buffer", rt::coro::async_fn(b.qualname("_flush_text_buffer"), &flush_text),
           nb::arg("self"), nb::arg("buffer").none(), nb::arg("output").none(),
           nb::arg("streamer").none(), "Ends an open text block and adds its text to the output.");
  // Registered as a plain function, not through `async_fn`, because committing a tool call emits
  // no event and awaits nothing. The receiver is ignored: the work needs only the buffer and the
  // output.
  b.method(
      "_flush_tool_call_buffer",
      [](nb::handle, nb::handle buffer, nb::handle output) {
        st::own::flush_tool_call(buffer, output);
      },
      nb::arg("self"), nb::arg("buffer").none(), nb::arg("output").none(),
      "Adds the buffered tool call to the output and empties the buffer's mapping.");
  nb::object cls = b.build();
  // Needs the finished class, whose function objects become the reference for detecting overrides.
  // It comes before the class is published on the module, so the engine's names and kinds are
  // ready by the time a caller can reach it there.
  st::init_engine(cls);
  m.attr("StreamingBufferMixin") = cls;
  for (bool thinking : {false, true}) {
    const char* name = thinking ? "_stream_thinking" : "_stream_text";
    m.def(name, rt::coro::async_fn(name, thinking ? &stream_delta<true> : &stream_delta<false>),
          nb::arg("host"), nb::arg("delta"), nb::arg("buffer"), nb::arg("output"),
          nb::arg("streamer").none());
  }
  // Synchronous, unlike the two functions above, since neither starting nor extending a call
  // awaits.
  m.def("_stream_tool_call", &stream_tool_call, nb::arg("host"), nb::arg("key"),
        nb::arg("fragment"), nb::arg("buffer"), nb::arg("output"));
}

void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker.mixin",
                                          "Mixin classes for LM invokers.", true);
  // The submodule is set up before the next line imports it by name to re-export the class.
  init_streaming_buffer_mixin();
  rt::py::reexport(pkg, nb::module_::import_(kModule), {"StreamingBufferMixin"});
  rt::py::set_all(pkg, {"StreamingBufferMixin"});
}

}  // namespace inference::lm_invoker::mixin
