// ravu_inference.output_transformer.think_tag_output_transformer: splits "<think>"
// reasoning out of answer text, into thinking items on the final output and into
// thinking blocks on the stream.
//
// On the stream a tag may arrive cut across chunks: the end of a chunk that could begin
// the tag being sought is held back and read again with the next chunk; the provider's
// response end event (or `flush_events`) hands it on in the current mode.
#include "inference/companion.h"
#include "inference/output_transformer/modules.h"
#include "inference/random_id.h"
#include "inference/records.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

constexpr const char* kModule = "ravu_inference.output_transformer.think_tag_output_transformer";
constexpr const char* kName = "ThinkTagOutputTransformer";
constexpr const char* kPrefix = "<think>";
constexpr const char* kSuffix = "</think>";

struct Statics {
  rt::py::Immortal cls;  // the class itself: its own instances take the direct path
  rt::py::Immortal prefix, suffix, empty;
  rt::py::Immortal response, response_start, response_end;
  // ThinkingEvent and ResponseEvent with their start and end factories. Content events
  // are made as `content` makes them, cls(id=..., value=...), without the extra call.
  rt::py::Immortal content_names;  // ("id", "value")
  rt::py::Immortal text_type, thinking_type;
  PyObject* thinking_name;
  PyObject* response_id_name;
  PyObject* thinking_id_name;
  PyObject* pending_name;
  PyObject* add_output_item_name;
  PyObject* add_event_name;
  PyObject* toggle_name;
  PyObject* start_response_name;
  PyObject* start_thinking_name;
  PyObject* close_response_name;
  PyObject* close_thinking_name;
};

Statics& st() {
  static Statics s;
  return s;
}

PyObject* intern(const char* s) {
  PyObject* r = PyUnicode_InternFromString(s);
  if (!r) throw nb::python_error();
  return r;
}

bool is_empty(nb::handle text) {
  return text.is_none() || (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0);
}

void set(nb::handle obj, PyObject* name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

nb::object call(nb::handle fn, nb::handle arg) {
  PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object content_event(nb::handle cls, nb::handle id, nb::handle text) {
  PyObject* args[2] = {id.ptr(), text.ptr()};
  PyObject* r = PyObject_Vectorcall(cls.ptr(), args, 0, st().content_names.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

void append(nb::handle list, nb::handle value) {
  if (PyList_Append(list.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// One operation on a transformer's stream state, appending what it makes to `out` (a
// list of events or of items). A direct operation keeps the fields in locals and writes
// them back once; a dynamic one (for subclasses) calls every step as a method found on
// the object, so overrides take part, and keeps the fields on the object only.
class Splitter {
 public:
  Splitter(nb::handle self, nb::handle out, bool dynamic)
      : self_(self), out_(out), dynamic_(dynamic) {
    if (!dynamic_) {
      int r = PyObject_IsTrue(get_attr(self, st().thinking_name).ptr());
      if (r < 0) throw nb::python_error();
      thinking_ = loaded_thinking_ = r == 1;
      response_id_ = get_attr(self, st().response_id_name);
      thinking_id_ = get_attr(self, st().thinking_id_name);
      loaded_response_id_ = response_id_.ptr();
      loaded_thinking_id_ = thinking_id_.ptr();
    }
  }
  // Writes the changed fields back (direct operations only).
  void store() {
    if (dynamic_) return;
    if (thinking_ != loaded_thinking_) set(self_, st().thinking_name, thinking_ ? Py_True : Py_False);
    if (response_id_.ptr() != loaded_response_id_) set(self_, st().response_id_name, response_id_);
    if (thinking_id_.ptr() != loaded_thinking_id_) set(self_, st().thinking_id_name, thinking_id_);
  }

  bool thinking() {
    if (dynamic_) {
      int r = PyObject_IsTrue(get_attr(self_, st().thinking_name).ptr());
      if (r < 0) throw nb::python_error();
      return r == 1;
    }
    return thinking_;
  }
  void set_thinking(bool value) {
    if (dynamic_)
      set(self_, st().thinking_name, value ? Py_True : Py_False);
    else
      thinking_ = value;
  }

  // Each step: the object's method when dynamic, else the body below.
  void add_output_item(nb::handle text) {
    if (dynamic_) return void(step(st().add_output_item_name, text));
    add_output_item_body(text);
  }
  void add_event(nb::handle text) {
    if (dynamic_) return void(step(st().add_event_name, text));
    add_event_body(text);
  }
  void toggle() {
    if (dynamic_) return void(step(st().toggle_name));
    toggle_body();
  }
  void start_response() {
    if (dynamic_) return void(step(st().start_response_name));
    start_response_body();
  }
  void start_thinking() {
    if (dynamic_) return void(step(st().start_thinking_name));
    start_thinking_body();
  }
  void close_response() {
    if (dynamic_) return void(step(st().close_response_name));
    close_response_body();
  }
  void close_thinking() {
    if (dynamic_) return void(step(st().close_thinking_name));
    close_thinking_body();
  }

  void add_output_item_body(nb::handle text) {
    if (is_empty(text)) return;
    Statics& s = st();
    if (thinking())
      append(out_, make_item(s.thinking_type.get(),
                             records::thinking(nb::arg("thinking") = text)));
    else
      append(out_, make_item(s.text_type.get(), text));
  }
  void add_event_body(nb::handle text) {
    if (is_empty(text)) return;
    if (thinking()) {
      // Thinking with no block open happens only after the output path ended inside an
      // unclosed tag on this instance: the text still gets a block of its own.
      if (is_empty(thinking_id())) start_thinking();
      append(out_, content_event(records::thinking_event.get(), thinking_id(), text));
      return;
    }
    start_response();
    append(out_, content_event(records::response_event.get(), response_id(), text));
  }
  void toggle_body() {
    if (thinking()) {
      close_thinking();
    } else {
      close_response();
      start_thinking();
    }
  }
  void start_response_body() {
    if (!is_empty(response_id())) return;
    nb::str id = uuid4_text();
    set_response_id(id);
    append(out_, call(records::response_start.get(), id));
  }
  void start_thinking_body() {
    if (!is_empty(thinking_id())) return;
    nb::str id = uuid4_text();
    set_thinking_id(id);
    set_thinking(true);
    append(out_, call(records::thinking_start.get(), id));
  }
  void close_response_body() {
    nb::object id = response_id();
    if (is_empty(id)) return;
    append(out_, call(records::response_end.get(), id));
    set_response_id(st().empty.get());
  }
  void close_thinking_body() {
    nb::object id = thinking_id();
    if (is_empty(id)) return;
    append(out_, call(records::thinking_end.get(), id));
    set_thinking_id(st().empty.get());
    set_thinking(false);
  }

 private:
  nb::object step(PyObject* name, nb::handle text = nb::handle()) {
    PyObject* args[3] = {self_.ptr(), out_.ptr(), text.ptr()};
    PyObject* r = PyObject_VectorcallMethod(name, args, text.is_valid() ? 3 : 2, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
  }
  nb::object response_id() { return dynamic_ ? get_attr(self_, st().response_id_name) : response_id_; }
  nb::object thinking_id() { return dynamic_ ? get_attr(self_, st().thinking_id_name) : thinking_id_; }
  void set_response_id(nb::handle id) {
    if (dynamic_)
      set(self_, st().response_id_name, id);
    else
      response_id_ = nb::borrow(id);
  }
  void set_thinking_id(nb::handle id) {
    if (dynamic_)
      set(self_, st().thinking_id_name, id);
    else
      thinking_id_ = nb::borrow(id);
  }

  nb::handle self_, out_;
  bool dynamic_;
  bool thinking_ = false, loaded_thinking_ = false;
  nb::object response_id_, thinking_id_;
  PyObject* loaded_response_id_ = nullptr;  // what was read, to write back only changes
  PyObject* loaded_thinking_id_ = nullptr;
};

bool dynamic(nb::handle self) { return Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(st().cls.ptr()); }

nb::object substring(nb::handle text, Py_ssize_t from, Py_ssize_t to) {
  if (from == 0 && to == PyUnicode_GET_LENGTH(text.ptr())) return nb::borrow(text);
  PyObject* r = PyUnicode_Substring(text.ptr(), from, to);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// How many characters at the end of text[from:to] begin `tag` (never the whole tag).
Py_ssize_t partial_tag(nb::handle text, Py_ssize_t from, Py_ssize_t to, const char* tag) {
  Py_ssize_t tag_length = static_cast<Py_ssize_t>(std::char_traits<char>::length(tag));
  int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  for (Py_ssize_t k = std::min(tag_length - 1, to - from); k > 0; --k) {
    bool match = true;
    for (Py_ssize_t i = 0; i < k && match; ++i)
      match = PyUnicode_READ(kind, data, to - k + i) == static_cast<Py_UCS4>(tag[i]);
    if (match) return k;
  }
  return 0;
}

// Cuts `text` at the tag being sought (the closing tag while thinking, else the opening
// one): `piece` gets each non-empty piece in the mode it was read in, `toggle` runs at
// each tag. With `hold`, a tail that may begin the sought tag is not handed on; the
// index where it starts is returned (the length when nothing is held).
template <class Piece, class Toggle>
Py_ssize_t split(Splitter& sp, nb::handle text, bool hold, Piece&& piece, Toggle&& toggle) {
  Statics& s = st();
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), pos = 0;
  while (pos < n) {
    bool thinking = sp.thinking();
    nb::handle tag = thinking ? s.suffix.get() : s.prefix.get();
    Py_ssize_t at = PyUnicode_Find(text.ptr(), tag.ptr(), pos, n, 1);
    if (at == -2) throw nb::python_error();
    if (at >= 0) {
      if (at > pos) piece(substring(text, pos, at));
      toggle();
      pos = at + PyUnicode_GET_LENGTH(tag.ptr());
      continue;
    }
    Py_ssize_t end = hold ? n - partial_tag(text, pos, n, thinking ? kSuffix : kPrefix) : n;
    if (end > pos) piece(substring(text, pos, end));
    return end;
  }
  return n;
}

void init(nb::handle self, nb::object event_emitter) {
  nb::kwargs kwargs;
  kwargs["event_emitter"] = event_emitter;
  init_base(self, "think_tag_output_transformer", kName, kwargs);
  Statics& s = st();
  set(self, s.thinking_name, Py_False);
  set(self, s.response_id_name, s.empty.get());
  set(self, s.thinking_id_name, s.empty.get());
  set(self, s.pending_name, s.empty.get());
}

nb::list transform_output_item(nb::handle self, nb::handle item) {
  Statics& s = st();
  if (!item_type_is(item, s.text_type.get())) return single(item);
  nb::list items;
  nb::object text = get_attr(item, names().output);
  if (!PyUnicode_Check(text.ptr()))
    rt::py::raise_type_error("A text output item must hold a text, not " +
                             std::string(Py_TYPE(text.ptr())->tp_name) + ".");
  Splitter sp(self, items, dynamic(self));
  sp.set_thinking(false);
  split(sp, text, false, [&](nb::handle piece) { sp.add_output_item(piece); },
        [&] { sp.set_thinking(!sp.thinking()); });
  sp.store();
  return items;
}

// The held-back tail in the current mode, then the end of whatever block is open.
void finish(nb::handle self, Splitter& sp) {
  Statics& s = st();
  nb::object pending = get_attr(self, s.pending_name);
  if (!is_empty(pending)) {
    set(self, s.pending_name, s.empty.get());
    sp.add_event(pending);
  }
  sp.close_thinking();
  sp.close_response();
}

bool type_is(nb::handle type, nb::handle text) {
  int r = PyUnicode_Compare(type.ptr(), text.ptr());
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  return r == 0;
}

nb::list transform_event(nb::handle self, nb::handle event) {
  Statics& s = st();
  nb::list events;
  nb::object type = get_attr(event, names().type);
  if (!PyUnicode_Check(type.ptr())) return single(event);
  if (type_is(type, s.response_start.get())) return events;
  if (type_is(type, s.response_end.get())) {
    Splitter sp(self, events, dynamic(self));
    finish(self, sp);
    sp.store();
    return events;
  }
  nb::object value;
  if (type_is(type, s.response.get())) value = get_attr(event, names().value);
  // Other events, and response events without text, pass in their place.
  if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return single(event);
  nb::object pending = get_attr(self, s.pending_name);
  if (!is_empty(pending)) {
    PyObject* joined = PyUnicode_Concat(pending.ptr(), value.ptr());
    if (!joined) throw nb::python_error();
    value = nb::steal(joined);
  }
  Splitter sp(self, events, dynamic(self));
  Py_ssize_t held = split(sp, value, true, [&](nb::handle piece) { sp.add_event(piece); },
                          [&] { sp.toggle(); });
  sp.store();
  Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
  if (held < n || !is_empty(pending)) set(self, s.pending_name, substring(value, held, n));
  return events;
}

nb::list flush_events(nb::handle self) {
  nb::list events;
  Splitter sp(self, events, dynamic(self));
  finish(self, sp);
  sp.store();
  return events;
}

// The helper steps as methods: each runs its own body, reaching the other steps and the
// fields through the object.
template <void (Splitter::*Body)(nb::handle)>
void text_step(nb::handle self, nb::handle out, nb::handle text) {
  Splitter sp(self, out, true);
  (sp.*Body)(text);
}
template <void (Splitter::*Body)()>
void block_step(nb::handle self, nb::handle out) {
  Splitter sp(self, out, true);
  (sp.*Body)();
}

}  // namespace

void init_think_tag_output_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the think-tag output transformer.");
  Statics& s = st();
  s.prefix = nb::str(kPrefix);
  s.suffix = nb::str(kSuffix);
  s.empty = nb::str("");
  nb::object event_type = companion("ravu_core.event.EventType");
  nb::object suffix = companion("ravu_core.event.EventTypeSuffix");
  nb::str response(event_type.attr("RESPONSE").attr("value"));
  s.response = response;
  s.response_start = response + nb::str(suffix.attr("START").attr("value"));
  s.response_end = response + nb::str(suffix.attr("END").attr("value"));
  s.content_names = nb::make_tuple("id", "value");
  s.text_type = output_type("TEXT");
  s.thinking_type = output_type("THINKING");
  s.thinking_name = intern("thinking");
  s.response_id_name = intern("response_id");
  s.thinking_id_name = intern("thinking_id");
  s.pending_name = intern("_pending_text");
  s.add_output_item_name = intern("_add_output_item");
  s.add_event_name = intern("_add_event");
  s.toggle_name = intern("_toggle_event_state");
  s.start_response_name = intern("_start_response");
  s.start_thinking_name = intern("_start_thinking");
  s.close_response_name = intern("_close_response");
  s.close_thinking_name = intern("_close_thinking");

  rt::py::ClassBuilder tag("ThinkTag", kModule);
  tag.doc("Defines special thinking tags constants.");
  tag.attr("PREFIX", s.prefix.get()).attr("SUFFIX", s.suffix.get());
  m.attr("ThinkTag") = tag.build();

  rt::py::ClassBuilder b(kName, kModule);
  b.doc("Splits reasoning wrapped in \"<think>\" and \"</think>\" out of the answer text: text "
        "items become thinking and text items, in text order, and streamed response text "
        "becomes thinking blocks and response blocks under ids of their own.");
  b.base(package_class("output_transformer", "BaseOutputTransformer"));
  b.method("__init__", &init, nb::arg("self"), nb::arg("event_emitter").none() = nb::none());
  b.method("_transform_output_item", &transform_output_item, nb::arg("self"),
           nb::arg("output_item").none(), "The thinking and text items of a text item.");
  b.method("_transform_event", &transform_event, nb::arg("self"), nb::arg("event").none(),
           "The thinking and response block events of a streamed response event.");
  b.method("flush_events", &flush_events, nb::arg("self"),
           "The held-back text and the end of the open block, when a stream ends.");
  b.method("_add_output_item", &text_step<&Splitter::add_output_item_body>, nb::arg("self"),
           nb::arg("items").none(), nb::arg("text").none(),
           "Appends the item of one piece of text.");
  b.method("_add_event", &text_step<&Splitter::add_event_body>, nb::arg("self"),
           nb::arg("events").none(), nb::arg("text").none(),
           "Appends the events of one piece of text.");
  b.method("_toggle_event_state", &block_step<&Splitter::toggle_body>, nb::arg("self"),
           nb::arg("events").none(), "Appends the events of a tag and switches the mode.");
  b.method("_start_response", &block_step<&Splitter::start_response_body>, nb::arg("self"),
           nb::arg("events").none(), "Opens a response block if none is open.");
  b.method("_start_thinking", &block_step<&Splitter::start_thinking_body>, nb::arg("self"),
           nb::arg("events").none(), "Opens a thinking block if none is open.");
  b.method("_close_response", &block_step<&Splitter::close_response_body>, nb::arg("self"),
           nb::arg("events").none(), "Closes the open response block, if any.");
  b.method("_close_thinking", &block_step<&Splitter::close_thinking_body>, nb::arg("self"),
           nb::arg("events").none(), "Closes the open thinking block, if any.");
  rt::py::method_types(b, "__init__", {{"event_emitter", "EventEmitter | None"}});
  rt::py::method_types(b, "_transform_output_item",
                          {{"output_item", "LMOutputItem"}, {"return", "list[LMOutputItem]"}});
  rt::py::method_types(b, "_transform_event", {{"event", "Event"}, {"return", "list[Event]"}});
  rt::py::method_types(b, "flush_events", {{"return", "list[Event]"}});
  nb::object cls = b.build();
  s.cls = cls;
  m.attr(kName) = cls;
  rt::py::set_all(m, {"ThinkTag", kName});
}

}  // namespace inference::output_transformer
