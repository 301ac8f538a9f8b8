// ravu_inference.schema.events: streamed events. Response, thinking and code text come
// in blocks (one start event, content events, one end event, all with one id); an
// activity is one event of its own.
#include <iterator>
#include <string>

#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Builds the streamed event classes and a quick way to make content events. BlockBasedEvent
// supplies the class methods start, content and end; the code, response and thinking classes
// derive from it and differ in their `type` default and allowed texts. build_events fills the
// shared state first, because the suffixes go into those allowed texts and the recorded class
// pointers let block_content recognise its own classes. A start or end event is made with the base
// type and then given a suffixed one, while a content event keeps the base type.
constexpr const char* kModule = "ravu_inference.schema.events";

// Sizes the block table in the state; a static_assert in build_events keeps the list of kinds the
// same length.
constexpr size_t kBlockKinds = 3;  // code, response, thinking

struct State {
  rt::py::Immortal start_suffix, end_suffix;
  PyObject* type_name = nullptr;
  // The block classes built here, and how their content events are made without validation
  // (on first use; never destroyed: they hold Python objects).
  struct Block {
    // A borrowed pointer, compared by identity and null until build_events has run.
    PyObject* cls = nullptr;
    // Null until the first content event of this class that qualifies for the quick path.
    const rt::records::Unvalidated* fast = nullptr;
  };
  Block blocks[kBlockKinds];
};

State& state() {
  static State s;
  return s;
}

// None gives an event with an empty mapping; anything else must offer model_dump().
nb::object from_activity(nb::handle cls, nb::handle id_, nb::handle activity) {
  nb::object value = activity.is_none() ? nb::dict() : activity.attr("model_dump")();
  return cls(nb::arg("id") = id_, nb::arg("value") = value);
}

// Builds the event with its class's base type, then appends the suffix to that type.
nb::object with_suffix(nb::handle cls, nb::handle id_, nb::handle suffix) {
  // The type is read from the new event, not passed in, so one function serves each subclass: a
  // ThinkingEvent brings the thinking type, and plain BlockBasedEvent brings "", leaving the
  // suffix alone.
  nb::object event = cls(nb::arg("id") = id_);
  PyObject* type = PyObject_GetAttr(event.ptr(), state().type_name);
  if (!type) throw nb::python_error();
  PyObject* joined = PyUnicode_Concat(type, suffix.ptr());
  // Released before the check on `joined`, so the reference is dropped on the failing path too.
  Py_DECREF(type);
  if (!joined) throw nb::python_error();
  int rc = PyObject_SetAttr(event.ptr(), state().type_name, joined);
  Py_DECREF(joined);
  if (rc < 0) throw nb::python_error();
  return event;
}

nb::object start(nb::handle cls, nb::handle id_) {
  return with_suffix(cls, id_, state().start_suffix.get());
}
nb::object end(nb::handle cls, nb::handle id_) {
  return with_suffix(cls, id_, state().end_suffix.get());
}

// The three allowed texts of a block kind: the base type, then with each suffix.
nb::object type_set(nb::handle base) {
  State& s = state();
  nb::str plain = nb::str(base);
  // Joined in the same order as in with_suffix, so the texts that start and end assign are the
  // ones the field allows.
  nb::object with_start = nb::steal(PyUnicode_Concat(plain.ptr(), s.start_suffix.ptr()));
  nb::object with_end = nb::steal(PyUnicode_Concat(plain.ptr(), s.end_suffix.ptr()));
  if (!with_start.is_valid() || !with_end.is_valid()) throw nb::python_error();
  // str(member) of a StrEnum is its plain value text.
  return rt::py::typing::literal({nb::str(base.attr("value")), with_start, with_end});
}

// Redeclares `type` over the plain string field of the base with the allowed texts of one kind.
// The class methods are inherited and receive the derived class as `cls`.
nb::object block_class(const char* name, const char* doc, nb::handle base_class,
                       nb::handle types, nb::handle default_type) {
  rt::records::RecordBuilder b(name, kModule);
  b.doc(doc);
  b.base(base_class);
  b.field("type", types, default_type);
  return b.build();
}

}  // namespace

// Makes a content event, skipping validation when that cannot change the result. A str subclass,
// an id that is neither None nor an exact str, or a class outside the table goes through the
// normal constructor, which validates or raises.
nb::object block_content(nb::handle cls, nb::handle id, nb::handle value) {
  // Exact texts are valid as they are: the record is made as validation would leave it.
  if (PyUnicode_CheckExact(value.ptr()) && (id.is_none() || PyUnicode_CheckExact(id.ptr())))
    for (State::Block& b : state().blocks) {
      // Identity, not a subclass test: a class derived from ResponseEvent may add fields or
      // validators, so it takes the constructor.
      if (b.cls != cls.ptr()) continue;
      // The field names given here fix the order of the values passed to make() on the next line.
      if (!b.fast) b.fast = new rt::records::Unvalidated(cls, {"id", "value"});
      // When the quick form is not usable for this class, the loop is left and the constructor
      // does the work.
      if (b.fast->usable()) return b.fast->make({id, value});
      break;
    }
  return cls(nb::arg("id") = id, nb::arg("value") = value);
}

namespace {

void build_events(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  s.type_name = PyUnicode_InternFromString("type");
  nb::object event = companion("ravu_core.event.Event");
  nb::object event_type = companion("ravu_core.event.EventType");
  nb::object suffix = companion("ravu_core.event.EventTypeSuffix");
  // The suffixes must be in place before the loop below, since type_set reads them from the state.
  s.start_suffix = nb::str(suffix.attr("START").attr("value"));
  s.end_suffix = nb::str(suffix.attr("END").attr("value"));
  nb::object str_t = ty::builtin("str");

  nb::object activity_type = event_type.attr("ACTIVITY");
  rt::records::RecordBuilder a("ActivityEvent", kModule);
  a.doc("An event that reports one activity; its value is the activity's mapping dump.");
  a.base(event);
  a.field("value", ty::dict_of(str_t, ty::any()))
      .field("type", ty::literal({activity_type}), activity_type);
  // The Python parameter is `id_`, while the field it fills is `id`.
  a.classmethod("from_activity", &from_activity, nb::arg("cls"),
                nb::arg("id_").none() = nb::none(), nb::arg("activity").none() = nb::none());
  rt::py::method_types(a, "from_activity",
                          {{"id_", "str | None"},
                           {"activity", "Activity | None"},
                           {"return", "Self"}});
  m.attr("ActivityEvent") = a.build();

  rt::records::RecordBuilder blk("BlockBasedEvent", kModule);
  blk.doc("Base of the events that stream text in blocks: a start event, content events and "
          "an end event sharing one id.");
  blk.base(event);
  // Both fields default to empty text, so a start or end event needs only an id.
  blk.field("value", str_t, nb::str("")).field("type", str_t, nb::str(""));
  blk.classmethod("start", &start, nb::arg("cls"), nb::arg("id_").none() = nb::none());
  blk.classmethod("content", &block_content, nb::arg("cls"), nb::arg("id_").none() = nb::none(),
                  nb::arg("value") = nb::str(""));
  blk.classmethod("end", &end, nb::arg("cls"), nb::arg("id_").none() = nb::none());
  rt::py::method_types(blk, "start", {{"id_", "str | None"}, {"return", "Self"}});
  rt::py::method_types(blk, "content",
                          {{"id_", "str | None"}, {"value", "str"}, {"return", "Self"}});
  rt::py::method_types(blk, "end", {{"id_", "str | None"}, {"return", "Self"}});
  nb::object block = blk.build();
  m.attr("BlockBasedEvent") = block;

  struct Kind {
    const char* cls;
    const char* types;
    const char* member;
    const char* doc;
  };
  const Kind kinds[] = {Kind{"CodeEvent", "CodeEventType", "CODE",
                             "Model-generated code that is to be executed, streamed in blocks."},
                        Kind{"ResponseEvent", "ResponseEventType", "RESPONSE",
                             "Model-generated response text, streamed in blocks."},
                        Kind{"ThinkingEvent", "ThinkingEventType", "THINKING",
                             "Model-generated thinking text, streamed in blocks."}};
  static_assert(std::size(kinds) == kBlockKinds);
  // The block base is already built here, since each class derives from it. Slot i of the state
  // belongs to kinds[i], though block_content searches by class and does not depend on the order.
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const Kind& k = kinds[i];
    nb::object base_type = event_type.attr(k.member);
    nb::object types = type_set(base_type);
    m.attr(k.types) = types;
    nb::object cls = block_class(k.cls, k.doc, block, types, base_type);
    s.blocks[i].cls = cls.ptr();  // the module keeps it
    m.attr(k.cls) = cls;
  }
  rt::py::set_all(m, {"ActivityEvent", "BlockBasedEvent", "CodeEvent", "CodeEventType",
                      "ResponseEvent", "ResponseEventType", "ThinkingEvent",
                      "ThinkingEventType"});
}

}  // namespace

void init_events() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the streamed event schemas.");
  rt::py::defer_module(m, &build_events);
}

}  // namespace inference::schema
