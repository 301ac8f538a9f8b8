// ravu_inference.output_transformer.output_transformer_chain: applies output transformers
// in order to a call's final output and to each streamed event, emits the events, and
// signals the first streamed chunk once.
#include <vector>

#include "inference/output_transformer/output_transformer_chain.h"

#include "inference/output_transformer/modules.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

// Runs a list of transformers as a pipeline. A final output goes through their `transform` methods
// one after another; a streamed event goes through their `transform_event` methods, and what comes
// out is sent to the chain's own emitter, the members' emitters playing no part. At the end of a
// stream `flush` must be called to bring out what members still hold. For an empty chain there is
// a short way in `emit`, and `untransformed_emitter` tells callers when they can use the emitter
// directly.
constexpr const char* kModule = "ravu_inference.output_transformer.output_transformer_chain";
constexpr const char* kNoEmitter = "Event emitter must be set to emit events.";

PyObject* transformers_name() {
  static constinit rt::py::Once n{
      [] { return nb::steal(PyUnicode_InternFromString("transformers")); }};
  return n.ptr();
}
// The chain class, and its `emit` as the package built it.
rt::py::Immortal g_chain, g_own_emit;

// Whether `transformers` is an empty list or tuple (the common chain): events then go to
// the emitter as they are.
bool none_of(nb::handle transformers) {
  // The type test must come first, because the size macro is valid only for a list or tuple.
  // Subclasses count as not empty here and take the general path.
  return (PyList_CheckExact(transformers.ptr()) || PyTuple_CheckExact(transformers.ptr())) &&
         PySequence_Fast_GET_SIZE(transformers.ptr()) == 0;
}

PyObject* callback_name() {
  static constinit rt::py::Once n{
      [] { return nb::steal(PyUnicode_InternFromString("_first_chunk_callback")); }};
  return n.ptr();
}

void init(nb::handle self, nb::object transformers, nb::object event_emitter,
          nb::object first_chunk_callback) {
  // The list is stored as given and read anew on each call, so a later change to it takes effect
  // with the next event.
  nb::setattr(self, "transformers", transformers);
  nb::setattr(self, "event_emitter", event_emitter);
  nb::setattr(self, "_first_chunk_callback", first_chunk_callback);
}

nb::object from_configs(nb::handle cls, nb::handle configs, nb::object event_emitter,
                        nb::object first_chunk_callback) {
  nb::list transformers;
  for (nb::handle config : configs) transformers.append(config.attr("build")());
  // Calling `cls` makes a subclass build its own kind; the arguments are positional, so a subclass
  // constructor must keep this order.
  return cls(transformers, event_emitter, first_chunk_callback);
}

nb::object transform(nb::handle self, nb::object output) {
  nb::object transformers = get_attr(self, transformers_name());
  // Each transformer gets what the one before returned; with none, the given output is returned
  // itself.
  for (nb::handle t : transformers) output = call_method(t, names().transform, output);
  return output;
}

// The events that `events` become after the transformers from `first` on, stage by stage:
// every event of one stage passes a transformer before any reaches the next.
nb::list through(const std::vector<nb::object>& transformers, size_t first, nb::list events) {
  // Ends early once a stage has dropped everything. A `first` equal to the number of transformers
  // returns the events unchanged, which is what `flush` needs for the last one.
  for (size_t i = first; i < transformers.size() && nb::len(events) > 0; ++i) {
    nb::list next;
    // If A turns an event into x and y, B is then called with x and with y, and the result is B's
    // list for x followed by its list for y.
    for (nb::handle e : events) extend(next, call_method(transformers[i], names().transform_event, e));
    events = std::move(next);
  }
  return events;
}

// A copy with its own references, so indices stay valid even if a transformer's code changes the
// Python list during the run.
std::vector<nb::object> transformer_list(nb::handle self) {
  std::vector<nb::object> list;
  for (nb::handle t : get_attr(self, transformers_name())) list.push_back(nb::borrow(t));
  return list;
}

rt::coro::Task<void> emit(nb::object self, nb::object event) {
  nb::object emitter = get_attr(self, names().event_emitter);
  if (emitter.is_none()) rt::py::raise_value_error(kNoEmitter);
  nb::object transformers = get_attr(self, transformers_name());
  // Gives the same result as the general path with no transformers, without building any list.
  if (none_of(transformers)) {
    co_await rt::coro::await_py(call_method(emitter, names().emit, event));
    co_return;
  }
  nb::list events;
  events.append(event);
  // All stages finish before the first event is sent, so a transformer that raises leaves nothing
  // of this event emitted.
  events = through(transformer_list(self), 0, std::move(events));
  co_await emit_each(std::move(emitter), std::move(events));
}

// End of a stream: what each transformer still holds passes the transformers after it,
// then everything is emitted. A chain without an emitter never streamed: nothing to do.
rt::coro::Task<void> flush(nb::object self) {
  nb::object emitter = get_attr(self, names().event_emitter);
  if (emitter.is_none()) co_return;
  std::vector<nb::object> transformers = transformer_list(self);
  nb::list events;
  for (size_t i = 0; i < transformers.size(); ++i) {
    nb::list held;
    // Order matters: what transformer i held reaches the later ones before they are flushed
    // themselves. With A holding a and B holding b, B first receives a, then B is flushed, which
    // also brings out anything it kept of a. The results for a come before b.
    extend(held, call_method(transformers[i], names().flush_events));
    extend(events, through(transformers, i + 1, std::move(held)));
  }
  co_await emit_each(std::move(emitter), std::move(events));
}

// The callback is cleared before it runs, so it runs at most once, even when it fails.
void mark_first_chunk(nb::handle self) {
  nb::object callback = get_attr(self, callback_name());
  if (callback.is_none()) return;
  if (PyObject_SetAttr(self.ptr(), callback_name(), Py_None) < 0) throw nb::python_error();
  // The local reference keeps the callback alive after the attribute is cleared. An exception from
  // it goes to the caller.
  callback();
}

}  // namespace

void init_output_transformer_chain() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the output transformer chain.");
  rt::py::ClassBuilder b("OutputTransformerChain", kModule);
  b.doc("Applies output transformers in order to a call's final output and to each streamed "
        "event, sends the events to its event emitter, and signals the first streamed chunk "
        "once.");
  b.method("__init__", &init, nb::arg("self"), nb::arg("transformers").none(),
           nb::arg("event_emitter").none() = nb::none(),
           nb::arg("first_chunk_callback").none() = nb::none());
  b.classmethod("from_configs", &from_configs, nb::arg("cls"), nb::arg("configs").none(),
                nb::arg("event_emitter").none() = nb::none(),
                nb::arg("first_chunk_callback").none() = nb::none(),
                "A chain of the transformers built from `configs`, in order.");
  b.method("transform", &transform, nb::arg("self"), nb::arg("output").none(),
           "The output after every transformer's `transform`, in order.");
  b.method("emit", rt::coro::async_fn(b.qualname("emit"), &emit), nb::arg("self"),
           nb::arg("event").none(),
           "Passes `event` through every transformer, stage by stage, then awaits the event "
           "emitter for each resulting event, in order.");
  b.method("flush", rt::coro::async_fn(b.qualname("flush"), &flush), nb::arg("self"),
           "Emits what the transformers still hold at the end of a stream (the end of a "
           "block left open, held-back text); call it once the provider's stream is done.");
  b.method("mark_first_chunk", &mark_first_chunk, nb::arg("self"),
           "Calls the first-chunk callback, the first time only.");
  const std::pair<const char*, const char*> emitter_and_callback[] = {
      {"event_emitter", "EventEmitter | None"},
      {"first_chunk_callback", "Callable[[], None] | None"}};
  for (const char* name : {"__init__", "from_configs"})
    for (const auto& [param, type] : emitter_and_callback)
      rt::py::method_types(b, name, {{param, type}});
  rt::py::method_types(b, "__init__", {{"transformers", "list[BaseOutputTransformer]"}});
  rt::py::method_types(b, "from_configs",
                          {{"configs", "Sequence[OutputTransformer]"}, {"return", "Self"}});
  rt::py::method_types(b, "transform", {{"output", "LMOutput"}, {"return", "LMOutput"}});
  rt::py::method_types(b, "emit", {{"event", "Event"}, {"return", "None"}});
  rt::py::method_types(b, "flush", {{"return", "None"}});
  nb::object cls = b.build();
  g_chain = cls;
  // Takes the entry as stored in the class dictionary, because `untransformed_emitter` later
  // compares it by identity. The lookup returns a borrowed reference, hence the borrow.
  g_own_emit = nb::borrow(PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "emit"));
  m.attr("OutputTransformerChain") = cls;
  rt::py::set_all(m, {"OutputTransformerChain"});
}

// Returns the emitter behind `streamer` when calling the chain's `emit` would merely pass events
// to it, and an invalid object otherwise. That takes an exact chain, not a subclass, whose class
// still has its original `emit`, with an empty list or tuple of transformers and an emitter set.
nb::object untransformed_emitter(nb::handle streamer) {
  PyTypeObject* type = Py_TYPE(streamer.ptr());
  if (reinterpret_cast<PyObject*>(type) != g_chain.ptr()) return nb::object();
  PyObject* emit = PyDict_GetItemWithError(type->tp_dict, names().emit);
  // A null result without an exception just means the entry is absent; the comparison below then
  // fails and the answer is an invalid object.
  if (!emit && PyErr_Occurred()) throw nb::python_error();
  if (emit != g_own_emit.ptr() || !none_of(get_attr(streamer, transformers_name()))) return nb::object();
  nb::object emitter = get_attr(streamer, names().event_emitter);
  // Without an emitter the caller gets no shortcut, so the ValueError of `emit` still arises where
  // it is called.
  return emitter.is_none() ? nb::object() : emitter;
}

}  // namespace inference::output_transformer
