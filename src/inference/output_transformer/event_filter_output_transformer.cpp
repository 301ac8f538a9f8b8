// ravu_inference.output_transformer.event_filter_output_transformer: keeps the streamed
// events of chosen base types, with their start and end events.
#include "inference/companion.h"
#include "inference/output_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

// Filters a stream by a set of event type names that is worked out once, at construction. Each
// configured name is reduced to its base and entered in three forms, bare, with the start suffix
// and with the end suffix, so that filtering an event is a single membership test. The helper
// methods are called by name on the object, which lets a subclass replace them. Output items take
// the inherited identity path.
constexpr const char* kModule = "ravu_inference.output_transformer.event_filter_output_transformer";
constexpr const char* kName = "EventFilterOutputTransformer";

struct Suffixes {
  rt::py::Immortal start, end;
};

// Looked up on the first call rather than at import, then kept for the life of the process.
const Suffixes& suffixes() {
  static constinit rt::py::OnceValue<Suffixes> s{[] {
    nb::object suffix = companion("ravu_core.event.EventTypeSuffix");
    return Suffixes{nb::str(suffix.attr("START").attr("value")),
                    nb::str(suffix.attr("END").attr("value"))};
  }};
  return *s;
}

nb::object strip(nb::handle text) { return text.attr("strip")(); }

nb::object concat(nb::handle a, nb::handle b) {
  PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Strips one start or end suffix (the start suffix is tried first).
nb::object extract_base_event_type(nb::handle event_type) {
  // Entries that are not text reach this check untrimmed, so a number in the configured list ends
  // in this TypeError and not in a failed `strip`.
  if (!PyUnicode_Check(event_type.ptr()))
    rt::py::raise_type_error("Event type must be a text, not " +
                             std::string(Py_TYPE(event_type.ptr())->tp_name) + ".");
  Py_ssize_t n = PyUnicode_GET_LENGTH(event_type.ptr());
  for (nb::handle suffix : {suffixes().start.get(), suffixes().end.get()}) {
    // The last argument, 1, asks for a match at the end of the text; the result is 1, 0, or -1 on
    // error.
    Py_ssize_t r = PyUnicode_Tailmatch(event_type.ptr(), suffix.ptr(), 0, n, 1);
    if (r < 0) throw nb::python_error();
    if (r == 1) {
      // With the suffix `_start`, "text_start" has length 10 and the suffix 6, so characters 0 to
      // 4 remain: "text". The loop returns here, so a second suffix stays: "text_start_end"
      // becomes "text_start".
      PyObject* base = PyUnicode_Substring(event_type.ptr(), 0, n - PyUnicode_GET_LENGTH(suffix.ptr()));
      if (!base) throw nb::python_error();
      return nb::steal(base);
    }
  }
  return nb::str(event_type);
}

// Each configured type is trimmed before its family is added: a stray blank would
// otherwise name a type that no event carries.
nb::set build_allowed_event_types(nb::handle self, nb::handle event_types) {
  nb::set allowed;
  for (nb::handle entry : event_types) {
    nb::object trimmed = PyUnicode_Check(entry.ptr()) ? strip(entry) : nb::borrow(entry);
    // The second trim handles blanks that the suffix had hidden: "text _start" loses its suffix,
    // leaving "text " and then "text".
    nb::object base = strip(call_method(self, nb::str("_extract_base_event_type").ptr(), trimmed));
    // Catches blank entries and also an entry that is nothing but a suffix.
    if (PyUnicode_GET_LENGTH(base.ptr()) == 0) rt::py::raise_value_error("Event type cannot be empty.");
    allowed.add(base);
    allowed.add(concat(base, suffixes().start.get()));
    allowed.add(concat(base, suffixes().end.get()));
  }
  return allowed;
}

void init(nb::handle self, nb::handle event_types) {
  // No options are passed on, so the base constructor leaves `event_emitter` at None; `emit` on
  // this object raises until one is set.
  init_base(self, "event_filter_output_transformer", kName);
  // An empty list gives an empty set, and then every event is dropped.
  nb::setattr(self, "allowed_event_types",
              call_method(self, nb::str("_build_allowed_event_types").ptr(), event_types));
}

nb::list transform_event(nb::handle self, nb::handle event) {
  static constinit rt::py::Once allowed_name{
      [] { return nb::steal(PyUnicode_InternFromString("allowed_event_types")); }};
  nb::object allowed = get_attr(self, allowed_name.ptr());
  // The event's type is compared as it is, without trimming or removing a suffix; the set already
  // holds the suffixed forms.
  int r = PySequence_Contains(allowed.ptr(), get_attr(event, names().type).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1 ? single(event) : nb::list();
}

}  // namespace

void init_event_filter_output_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the event filter output transformer.");
  rt::py::ClassBuilder b(kName, kModule);
  b.doc("Keeps only the streamed events of the given base types and their `_start` and "
        "`_end` events; output items pass unchanged.");
  b.base(package_class("identity_output_transformer", "IdentityOutputTransformer"));
  b.method("__init__", &init, nb::arg("self"), nb::arg("event_types").none());
  b.method("_transform_event", &transform_event, nb::arg("self"), nb::arg("event").none(),
           "A list holding the event when its type is allowed, else an empty list.");
  b.method("_build_allowed_event_types", &build_allowed_event_types, nb::arg("self"),
           nb::arg("event_types").none(),
           "Each configured base type with its start and end types.");
  b.staticmethod("_extract_base_event_type", &extract_base_event_type,
                 nb::arg("event_type").none(), "The type without one start or end suffix.");
  rt::py::method_types(b, "__init__", {{"event_types", "list[str]"}});
  rt::py::method_types(b, "_transform_event", {{"event", "Event"}, {"return", "list[Event]"}});
  rt::py::method_types(b, "_build_allowed_event_types",
                          {{"event_types", "list[str]"}, {"return", "set[str]"}});
  rt::py::method_types(b, "_extract_base_event_type",
                          {{"event_type", "str"}, {"return", "str"}});
  m.attr(kName) = b.build();
  rt::py::set_all(m, {kName});
}

}  // namespace inference::output_transformer
