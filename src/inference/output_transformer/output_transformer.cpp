// ravu_inference.output_transformer.output_transformer: the base of the transformers that
// rewrite a call's final output items and its streamed events.
#include "inference/output_transformer/modules.h"
#include "inference/transformer_config.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

// Provides the base class, whose public methods do the looping and emitting while two hooks, found
// by name on the object, decide what one item or one event becomes. A hook returns a list, so it
// can drop, keep or multiply its input. Below the class methods stand the helpers shared by the
// package's modules: attribute access and method calls by interned name, list building, ordered
// emission and lookup of schema classes. They turn a failed Python call into a C++ exception.
constexpr const char* kModule = "ravu_inference.output_transformer.output_transformer";
constexpr const char* kNoEmitter = "Event emitter must be set to emit events.";

// Both attributes exist only after this has run, so a subclass with its own `__init__` must call
// it, as `init_base` does; the JSON transformer, for one, reads `_logger`.
void init(nb::handle self, nb::object event_emitter) {
  nb::setattr(self, "event_emitter", event_emitter);
  nb::setattr(self, "_logger", class_logger(self));
}

// The hook's results for every item, in order, replace the item list once all are made.
nb::object transform(nb::handle self, nb::object output) {
  const Names& n = names();
  nb::object items = get_attr(output, n.outputs);
  nb::list result;
  // If the hooks give 1, 0 and 2 results for three items, the new list again has three entries,
  // but the second item is gone and the third has become two.
  for (nb::handle item : items) extend(result, call_method(self, n.transform_output_item, item));
  // Reached only if no hook raised; after a failure the output still has its former item list.
  if (PyObject_SetAttr(output.ptr(), n.outputs, result.ptr()) < 0) throw nb::python_error();
  return output;
}

// The chain calls this public method, not the hook, so a transformer can override it to wrap the
// handling of an event.
nb::object transform_event(nb::handle self, nb::handle event) {
  return call_method(self, names().hook_transform_event, event);
}

nb::list flush_events(nb::handle) { return nb::list(); }

rt::coro::Task<void> emit(nb::object self, nb::object event) {
  const Names& n = names();
  nb::object emitter = get_attr(self, n.event_emitter);
  // Checked before the hook runs, so a missing emitter cannot change any state the hook keeps.
  if (emitter.is_none()) rt::py::raise_value_error(kNoEmitter);
  nb::list events;
  // Calls the hook directly, so an override of `transform_event` has no part here. The results are
  // complete before the first is awaited; if the hook raises, nothing is emitted.
  extend(events, call_method(self, n.hook_transform_event, event));
  co_await emit_each(std::move(emitter), std::move(events));
}

}  // namespace

const Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] {
    auto intern = [](const char* s) { return PyUnicode_InternFromString(s); };
    // Filled by position: the order must match the fields of Names. Note the pair
    // `transform_event`, the public method, and `hook_transform_event`, the one with the
    // underscore.
    return Names{intern("transform"), intern("transform_event"), intern("flush_events"),
                 intern("_transform_output_item"), intern("_transform_event"),
                 intern("outputs"), intern("event_emitter"), intern("emit"), intern("type"),
                 intern("value"), intern("output")};
  }};
  return *n;
}

nb::object get_attr(nb::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::list single(nb::handle value) {
  nb::list result;
  result.append(value);
  return result;
}

nb::object call_method(nb::handle self, PyObject* name, nb::handle arg) {
  PyObject* args[2] = {self.ptr(), arg.ptr()};
  // The count includes `self`. Only an invalid handle means "no argument"; None is valid and is
  // passed on as an argument.
  size_t count = arg.is_valid() ? 2 : 1;
  PyObject* r =
      PyObject_VectorcallMethod(name, args, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

void extend(nb::handle out, nb::handle items) {
  // Only an exact list takes the short way; a list subclass may define its own iteration, which
  // the loop below respects.
  if (PyList_CheckExact(items.ptr())) {
    // The size is read once, so extending a list by itself ends: [a, b] becomes [a, b, a, b].
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i)
      if (PyList_Append(out.ptr(), PyList_GET_ITEM(items.ptr(), i)) < 0) throw nb::python_error();
    return;
  }
  for (nb::handle item : items)
    if (PyList_Append(out.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Takes its arguments by value, so the coroutine frame owns them while it is suspended.
rt::coro::Task<void> emit_each(nb::object emitter, nb::list events) {
  for (size_t i = 0, n = nb::len(events); i < n; ++i) {
    nb::object pending = call_method(emitter, names().emit, events[i]);
    // Waiting here before the next call keeps the events in order; if one fails, the rest are not
    // sent.
    co_await rt::coro::await_py(std::move(pending));
  }
}

nb::object package_class(const char* module, const char* name) {
  return rt::py::lookup(std::string("ravu_inference.output_transformer.") + module + "." + name);
}

void init_base(nb::handle self, const char* module, const char* name, nb::kwargs kwargs) {
  // The class is named explicitly, not taken from the type of `self`: for a subclass instance that
  // would find this same `__init__` again and recurse.
  rt::py::super(package_class(module, name), self).attr("__init__")(**kwargs);
}

bool item_type_is(nb::handle item, nb::handle value) {
  nb::object type = get_attr(item, names().type);
  int r = PyObject_RichCompareBool(type.ptr(), value.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object make_item(nb::handle type, nb::handle output) {
  static constinit rt::py::Once item{
      [] { return rt::py::lookup("ravu_inference.schema.lm_output.LMOutputItem"); }};
  return item(nb::arg("type") = type, nb::arg("output") = output);
}

// Takes the Python name of the member, such as "TEXT", not its value.
nb::object output_type(const char* name) {
  static constinit rt::py::Once types{
      [] { return rt::py::lookup("ravu_inference.schema.enums.LMOutputType"); }};
  return types.attr(name);
}

void init_output_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the base output transformer.");
  rt::py::ClassBuilder b("BaseOutputTransformer", kModule);
  b.doc("Rewrites the output items and the streamed events of a language-model call. "
        "Subclasses implement `_transform_output_item` and `_transform_event`, each turning "
        "one item or event into a list of none, one or several.");
  b.method("__init__", &init, nb::arg("self"), nb::arg("event_emitter").none() = nb::none());
  b.method("transform", &transform, nb::arg("self"), nb::arg("output").none(),
           "Replaces the output's items by the hook's results for each, in order; returns the "
           "same output.");
  b.method("transform_event", &transform_event, nb::arg("self"), nb::arg("event").none(),
           "The events that take the place of `event` in the stream.");
  b.method("flush_events", &flush_events, nb::arg("self"),
           "The events still held when a stream ends; none unless a transformer holds "
           "stream state.");
  b.method("emit", rt::coro::async_fn(b.qualname("emit"), &emit), nb::arg("self"),
           nb::arg("event").none(),
           "Transforms `event` and awaits the event emitter for each result, in order.");
  b.abstract_method("_transform_output_item",
                    "The items that take the place of `output_item` in the output.");
  b.abstract_method("_transform_event", "The events that take the place of `event`.");
  rt::py::method_types(b, "__init__", {{"event_emitter", "EventEmitter | None"}});
  rt::py::method_types(b, "transform", {{"output", "LMOutput"}, {"return", "LMOutput"}});
  rt::py::method_types(b, "transform_event", {{"event", "Event"}, {"return", "list[Event]"}});
  rt::py::method_types(b, "flush_events", {{"return", "list[Event]"}});
  rt::py::method_types(b, "emit", {{"event", "Event"}, {"return", "None"}});
  m.attr("BaseOutputTransformer") = b.build();
  rt::py::set_all(m, {"BaseOutputTransformer"});
}

}  // namespace inference::output_transformer
