/*
 * Turns streamed text, thinking and tool-call deltas into events and output items, working on one
 * buffer record whose type field names the open block. A text or thinking delta goes through
 * `stream_delta`, which switches kind if needed, emits a content event and then appends to the
 * buffer. A switch flushes the old block before it changes the type, since the flushes check that
 * type. The namespace-level operations choose between the `own::` code and a subclass's Python
 * override by the flags in `Host`. They rely on names and kinds in one process-wide `State`, so
 * `init_engine` has to run first.
 */
#include "inference/lm_invoker/mixin/streaming_buffer.h"

#include <array>
#include <string>

#include "inference/lm_invoker/emit.h"
#include "inference/modules.h"
#include "inference/records.h"
#include "rt/base/uuid.h"

namespace inference::lm_invoker::streaming {
namespace {

using rt::coro::await_py;

// Gives a reference that is never released, so the raw pointers in `State` stay valid without any
// owner.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw nb::python_error();
  return s;  // kept for the process
}

// Filled by `init_engine`; until then the pointers are null and no operation here may run.
struct State {
  Kinds kinds;
  std::array<PyObject*, 6> fields{};  // field names, in the order of Field
  PyObject* fields_set = nullptr;
  PyObject* enabled = nullptr;
  PyObject* add_text = nullptr;
  PyObject* add_thinking = nullptr;
  PyObject* add_tool_call = nullptr;
  PyObject* clear = nullptr;
  // Keys of a buffered tool call, in the streamed Chat Completions shape.
  PyObject* function = nullptr;
  PyObject* name = nullptr;
  PyObject* arguments = nullptr;
  // The operations, by method name and as the mixin's own function objects.
  PyObject* switch_name = nullptr;
  PyObject* flush_thinking_name = nullptr;
  PyObject* flush_text_name = nullptr;
  PyObject* flush_tool_call_name = nullptr;
  PyObject* own_switch = nullptr;
  PyObject* own_flush_thinking = nullptr;
  PyObject* own_flush_text = nullptr;
  PyObject* own_flush_tool_call = nullptr;
  // Event factories (bound class methods) and records.
  rt::py::Immortal json_loads;
};

State& state() {
  static State s;
  return s;
}

// The enumerator is the index: `Field::Id` is 0 and `Field::Citations` is 5, the last of the six
// slots.
PyObject* field_name(Field field) { return state().fields[static_cast<int>(field)]; }

using rt::py::truthy;

// Text equality, as the buffer's kinds are compared; `a` may be any object.
bool same(nb::handle a, nb::handle b) {
  // Kinds are stored as the enum class's own objects, so a type written by the switch is usually
  // settled by identity; the comparison below serves equal texts that are distinct objects.
  if (a.ptr() == b.ptr()) return true;
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Takes over a new reference from a C API call; null means that a Python error is already set,
// which is rethrown as a C++ exception.
nb::object steal_or_throw(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// obj.name(*args)
template <typename... A>
nb::object call_method(nb::handle obj, PyObject* name, A... args) {
  // The receiver counts as the first argument, hence the `+ 1` below: `add_text(content)` passes a
  // count of 2.
  PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
  return steal_or_throw(PyObject_VectorcallMethod(
      name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Reads `host.thinking.enabled` afresh on each call. The buffer's field name "thinking" doubles as
// the name of the host's configuration attribute.
bool thinking_enabled(nb::handle host) {
  nb::object config = steal_or_throw(PyObject_GetAttr(host.ptr(), field_name(Field::Thinking)));
  return truthy(steal_or_throw(PyObject_GetAttr(config.ptr(), state().enabled)));
}

nb::object item(nb::handle mapping, PyObject* key) {
  return steal_or_throw(PyObject_GetItem(mapping.ptr(), key));
}

// Takes the awaitable by value so that the coroutine frame owns it until it finishes; the
// override's result is dropped.
Task<void> await_override(nb::object awaitable) { co_await await_py(std::move(awaitable)); }

// `dict[key] + delta` for a text value and a text delta, grown in place when the dict is
// the value's only holder (the value is taken out for the append, so the caller must store
// the result back); an invalid object when either is no exact text.
nb::object grow_text(nb::handle dict, PyObject* key, nb::handle delta) {
  // Exact `str` only: a subclass may define its own addition, so it is left to the caller's
  // generic path.
  if (!PyUnicode_CheckExact(delta.ptr())) return {};
  PyObject* text = PyDict_GetItemWithError(dict.ptr(), key);
  if (!text) {
    if (PyErr_Occurred()) throw nb::python_error();
    return {};
  }
  if (!PyUnicode_CheckExact(text)) return {};
  // The lookup gave a borrowed reference. With this one added, a count of 2 means the dict and
  // this function are the only holders; putting None in the slot then drops the count to 1, which
  // lets the append resize the text instead of copying it. With more holders the slot is left
  // alone and the append makes a new text.
  Py_INCREF(text);
  if (Py_REFCNT(text) == 2 && PyDict_SetItem(dict.ptr(), key, Py_None) < 0) {
    Py_DECREF(text);
    throw nb::python_error();
  }
  // On failure the append releases the text and sets the pointer to null, which the next line
  // turns into the Python error.
  PyUnicode_Append(&text, delta.ptr());
  return steal_or_throw(text);
}

// Ends the open text or thinking block: its end event (when it was started or holds
// content), then its item (when it holds content); the block's content and id are
// emptied afterwards, so a block ends once.
Task<void> close_block(bool thinking, nb::object buffer, nb::object output, nb::object streamer) {
  const State& s = state();
  const Field field = thinking ? Field::Thinking : Field::Text;
  nb::object content, id;
  {
    Buffer b(buffer);
    // A block of another kind is left alone, which is why a switch can call the flushes one after
    // another without first asking which block is open.
    if (!same(b.get(Field::Type), thinking ? s.kinds.thinking : s.kinds.text)) co_return;
    content = b.get(field);
    id = b.get(Field::Id);
  }
  const bool has_content = truthy(content);
  // A started block with no content still passes, because its id is set: it gets an end event but
  // no output item. With neither content nor id there is nothing to end.
  if (!has_content && !truthy(id)) co_return;
  co_await await_py(emit_event(streamer, (thinking ? records::thinking_end : records::response_end)(id)));
  if (has_content) {
    if (thinking)
      call_method(output, s.add_thinking, records::thinking(nb::arg("thinking") = content));
    else
      call_method(output, s.add_text, content);
  }
  // Emptying comes last, so if the emit or the add throws, the content and id are still in the
  // buffer. The type is not touched: a flush outside a switch leaves the kind as it was.
  Buffer b(buffer);
  b.set(field, s.kinds.none);
  b.set(Field::Id, s.kinds.none);
}

// What the events' `content` factory makes: the event class called with the id and value.
nb::object content_event(bool thinking, nb::handle id, nb::handle value) {
  return schema::block_content((thinking ? records::thinking_event : records::response_event).get(), id, value);
}

Task<void> stream_delta(bool thinking, Host host, nb::object delta, nb::object buffer,
                        nb::object output, nb::object streamer) {
  const State& s = state();
  // An overridden switch is awaited for every delta, even inside a block of the right kind; the
  // shortcut below holds only for the mixin's own switch.
  nb::handle kind = thinking ? s.kinds.thinking : s.kinds.text;
  // Within a block the switch would return at once: spare its frame.
  if (!host.keeps_switch() || !same(Buffer(buffer).get(Field::Type), kind))
    co_await switch_buffer(host, nb::borrow(kind), buffer, output, streamer);
  // The id is read after the switch, which may just have given the block a new one. The event
  // carries this delta alone, not the text gathered so far.
  co_await await_py(
      emit_event(streamer, content_event(thinking, Buffer(buffer).get(Field::Id), delta)));
  Buffer(buffer).append(thinking ? Field::Thinking : Field::Text, delta);
}

}  // namespace

const Kinds& kinds() { return state().kinds; }

// --- Buffer ----------------------------------------------------------------------------

Buffer::Buffer(nb::handle buffer) : buffer_(buffer) {
  // Exact type only, so a subclass with its own attribute behaviour takes the attribute path. The
  // dict is the record's live one, so writes to it change the record. `buffer_` is a borrowed
  // handle: the caller keeps the record alive.
  if (Py_TYPE(buffer.ptr()) == reinterpret_cast<PyTypeObject*>(records::stream_buffer.ptr()))
    dict_ = steal_or_throw(PyObject_GenericGetDict(buffer.ptr(), nullptr));
}

// The result is an owned reference, so it outlives a later `set` of the same field. Holding it
// across `append` raises the text's count and makes the append copy.
nb::object Buffer::get(Field field) const {
  PyObject* name = field_name(field);
  if (dict_.is_valid()) {
    PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name);
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  // Absent from the state: the attribute path gives the record's own error.
  return steal_or_throw(PyObject_GetAttr(buffer_.ptr(), name));
}

void Buffer::set(Field field, nb::handle value) {
  PyObject* name = field_name(field);
  if (!dict_.is_valid()) {
    if (PyObject_SetAttr(buffer_.ptr(), name, value.ptr()) < 0) throw nb::python_error();
    return;
  }
  if (PyDict_SetItem(dict_.ptr(), name, value.ptr()) < 0) throw nb::python_error();
  // As an assignment through the record does: the field counts as set.
  nb::object set = steal_or_throw(PyObject_GetAttr(buffer_.ptr(), state().fields_set));
  // Adding a name that is already there changes nothing, so repeated writes of a field are
  // harmless; a value that is not a set is passed over.
  if (PySet_Check(set.ptr()) && PySet_Add(set.ptr(), name) < 0) throw nb::python_error();
}

// Appending "c" to "ab" takes "ab" out of the dict, leaving None there, grows it to "abc", and
// `set` puts it back. No await lies between, so no other coroutine sees the None. Other types of
// value or delta fall through to Python's `+=`.
void Buffer::append(Field field, nb::handle delta) {
  if (dict_.is_valid()) {
    nb::object joined = grow_text(dict_, field_name(field), delta);
    if (joined.is_valid()) {
      set(field, joined);
      return;
    }
  }
  set(field, steal_or_throw(PyNumber_InPlaceAdd(get(field).ptr(), delta.ptr())));
}

nb::object new_buffer() { return records::stream_buffer(); }

// Changes the buffered mapping in place, so anyone else holding that mapping sees the arguments
// grow.
void append_arguments(nb::handle buffer, nb::handle piece) {
  if (piece.is_none()) return;
  const State& s = state();
  nb::object function = item(Buffer(buffer).get(Field::ToolCall), s.function);
  if (PyDict_CheckExact(function.ptr())) {
    nb::object joined = grow_text(function, s.arguments, piece);
    if (joined.is_valid()) {
      // Required after `grow_text`, which may have left None under the key.
      if (PyDict_SetItem(function.ptr(), s.arguments, joined.ptr()) < 0) throw nb::python_error();
      return;
    }
  }
  // Reached for a None text, a text subclass or a mapping that is not an exact dict. A call
  // started with None arguments and then fed `{"a":` and `1}` ends up with `{"a":1}`: the first
  // piece replaces None, the second is joined above. A missing key raises here.
  nb::object text = item(function, s.arguments);
  nb::object joined = text.is_none() ? nb::borrow(piece)
                                     : steal_or_throw(PyNumber_InPlaceAdd(text.ptr(), piece.ptr()));
  if (PyObject_SetItem(function.ptr(), s.arguments, joined.ptr()) < 0) throw nb::python_error();
}

// The flush comes first because it reads the call that the last line overwrites. The type is not
// set here: the caller must already have switched to the tool-call kind, or the mixin's flush
// would later skip this call.
void start_call(const Host& host, nb::handle key, nb::handle call, nb::handle buffer,
                nb::handle output) {
  flush_tool_call(host, buffer, output);
  Buffer b(buffer);
  b.set(Field::Id, key);
  b.set(Field::ToolCall, call);
}

// --- Host ------------------------------------------------------------------------------

Host::Host(nb::handle self) : self_(nb::borrow(self)) {
  const State& s = state();
  PyTypeObject* type = Py_TYPE(self.ptr());
  own_switch_ = _PyType_Lookup(type, s.switch_name) == s.own_switch;
  own_flush_thinking_ = _PyType_Lookup(type, s.flush_thinking_name) == s.own_flush_thinking;
  own_flush_text_ = _PyType_Lookup(type, s.flush_text_name) == s.own_flush_text;
  own_flush_tool_call_ = _PyType_Lookup(type, s.flush_tool_call_name) == s.own_flush_tool_call;
}

// --- operations, through the host --------------------------------------------------------

Task<void> switch_buffer(Host host, nb::object type, nb::object buffer, nb::object output,
                         nb::object streamer) {
  // Not a coroutine itself: it hands back the chosen task, so the dispatch adds no frame of its
  // own on the mixin's path.
  if (host.keeps_switch())
    return own::switch_buffer(std::move(host), std::move(type), std::move(buffer),
                              std::move(output), std::move(streamer));
  return await_override(
      call_method(host.self(), state().switch_name, type, buffer, output, streamer));
}

Task<void> flush_thinking(Host host, nb::object buffer, nb::object output, nb::object streamer) {
  if (host.keeps_flush_thinking())
    return own::flush_thinking(std::move(host), std::move(buffer), std::move(output),
                               std::move(streamer));
  return await_override(
      call_method(host.self(), state().flush_thinking_name, buffer, output, streamer));
}

Task<void> flush_text(Host host, nb::object buffer, nb::object output, nb::object streamer) {
  if (host.keeps_flush_text())
    return own::flush_text(std::move(host), std::move(buffer), std::move(output),
                           std::move(streamer));
  return await_override(
      call_method(host.self(), state().flush_text_name, buffer, output, streamer));
}

// Synchronous, unlike the other flushes: an override's return value is dropped and not awaited, so
// it has to be a plain method.
void flush_tool_call(const Host& host, nb::handle buffer, nb::handle output) {
  if (host.keeps_flush_tool_call())
    own::flush_tool_call(buffer, output);
  else
    call_method(host.self(), state().flush_tool_call_name, buffer, output);
}

Task<void> stream_text(Host host, nb::object delta, nb::object buffer, nb::object output,
                       nb::object streamer) {
  return stream_delta(false, std::move(host), std::move(delta), std::move(buffer),
                      std::move(output), std::move(streamer));
}

Task<void> stream_thinking(Host host, nb::object delta, nb::object buffer, nb::object output,
                           nb::object streamer) {
  return stream_delta(true, std::move(host), std::move(delta), std::move(buffer), std::move(output),
                      std::move(streamer));
}

// --- the mixin's own operations ------------------------------------------------------------

Task<void> own::switch_buffer(Host host, nb::object type, nb::object buffer, nb::object output,
                              nb::object streamer) {
  const State& s = state();
  // Kept from before the flushes, since the check for disabled thinking further down needs the
  // kind that was open.
  nb::object current = Buffer(buffer).get(Field::Type);
  if (same(current, type)) co_return;
  // The `streaming::` forms go through the host, so a subclass's override runs; the `own::` ones
  // would bypass it.
  co_await streaming::flush_thinking(host, buffer, output, streamer);
  co_await streaming::flush_text(host, buffer, output, streamer);
  streaming::flush_tool_call(host, buffer, output);
  // A thinking block opened while thinking output is off commits nothing, but it ends.
  if (same(current, s.kinds.thinking) && !thinking_enabled(host.self())) {
    nb::object id = Buffer(buffer).get(Field::Id);
    if (truthy(id)) co_await await_py(emit_event(streamer, records::thinking_end(id)));
  }
  // The type changes only now because the flushes compare against it. Resetting the id stops the
  // old block's id, or the key of an old tool call, from carrying over.
  Buffer b(buffer);
  b.set(Field::Type, type);
  b.set(Field::Id, s.kinds.none);
  const bool text = same(type, s.kinds.text);
  // Tool-call, citation and closed states get no generated id and no start event.
  if (!text && !same(type, s.kinds.thinking)) co_return;
  std::string uuid = rt::base::uuid4();
  nb::str id(uuid.data(), uuid.size());
  // Stored before the start event is awaited, so that the content and end events read the same id
  // from the buffer.
  b.set(Field::Id, id);
  co_await await_py(emit_event(streamer, (text ? records::response_start : records::thinking_start)(id)));
}

Task<void> own::flush_thinking(Host host, nb::object buffer, nb::object output,
                               nb::object streamer) {
  // Leaves content and id in place when thinking is off; `own::switch_buffer` relies on the
  // remaining id to send the end event.
  if (!thinking_enabled(host.self())) co_return;
  co_await close_block(true, std::move(buffer), std::move(output), std::move(streamer));
}

Task<void> own::flush_text(Host, nb::object buffer, nb::object output, nb::object streamer) {
  return close_block(false, std::move(buffer), std::move(output), std::move(streamer));
}

void own::flush_tool_call(nb::handle buffer, nb::handle output) {
  const State& s = state();
  Buffer b(buffer);
  if (!same(b.get(Field::Type), s.kinds.tool_call)) return;
  nb::object call = b.get(Field::ToolCall);
  // An emptied mapping stops here, so a second flush adds nothing.
  if (!truthy(call)) return;
  nb::object function = item(call, s.function);
  nb::object name = item(function, s.name);
  nb::object arguments = item(function, s.arguments);
  nb::object id = item(call, field_name(Field::Id));
  // Parsed before anything is added or cleared: arguments cut short, such as `{"a"`, raise here
  // with the call still buffered.
  nb::object args = s.json_loads(arguments);
  nb::object tool_call =
      records::tool_call(nb::arg("id") = id, nb::arg("name") = name, nb::arg("args") = args);
  call_method(output, s.add_tool_call, tool_call);
  // Emptied in place: the host may hold the mapping.
  if (PyDict_CheckExact(call.ptr()))
    PyDict_Clear(call.ptr());
  else
    call_method(call, s.clear);
}

// --- set-up ------------------------------------------------------------------------------

void init_engine(nb::handle mixin) {
  State& s = state();
  nb::object kinds = rt::py::lookup("ravu_inference.schema.stream_buffer.StreamBufferType");
  // `release` gives up ownership without dropping the reference, so the bare handles in `Kinds`
  // stay valid.
  auto kind = [&](const char* member) { return nb::object(kinds.attr(member)).release(); };
  s.kinds = Kinds{kind("CITATION"), kind("TEXT"), kind("THINKING"), kind("TOOL_CALL"),
                  nb::handle(intern(""))};
  // Must follow the order of `Field`: `Field::Thinking` is 3 and has to find "thinking" there.
  s.fields = {intern("id"),       intern("type"),      intern("text"),
              intern("thinking"), intern("tool_call"), intern("citations")};
  s.fields_set = intern("__pydantic_fields_set__");
  s.enabled = intern("enabled");
  s.add_text = intern("add_text");
  s.add_thinking = intern("add_thinking");
  s.add_tool_call = intern("add_tool_call");
  s.clear = intern("clear");
  s.function = intern("function");
  s.name = intern("name");
  s.arguments = intern("arguments");

  s.switch_name = intern("_switch_buffer");
  s.flush_thinking_name = intern("_flush_thinking_buffer");
  s.flush_text_name = intern("_flush_text_buffer");
  s.flush_tool_call_name = intern("_flush_tool_call_buffer");
  // Reads the class's `__dict__` to get the stored function object itself, the same one a type
  // lookup returns, so that `Host` can compare by identity. A name the class lacks raises.
  auto own_member = [&](PyObject* name) {
    return nb::object(mixin.attr("__dict__")[nb::handle(name)]).release().ptr();
  };
  s.own_switch = own_member(s.switch_name);
  s.own_flush_thinking = own_member(s.flush_thinking_name);
  s.own_flush_text = own_member(s.flush_text_name);
  s.own_flush_tool_call = own_member(s.flush_tool_call_name);

  s.json_loads = rt::py::lookup("json.loads");
}

}  // namespace inference::lm_invoker::streaming
