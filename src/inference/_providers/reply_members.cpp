/*
 * Reads members out of a provider's reply, held as simdjson elements or as Python values, and
 * raises an error naming the member's path when one is missing or of the wrong kind. Element
 * lookups go through `present`, which treats null as absent, and the typed readers then test the
 * kind with `is_of`. `checked` applies similar rules to a value already in Python. The lookup uses
 * `name` alone, while `path` serves the error texts, so callers must keep the two in step.
 */
#include "inference/_providers/reply_members.h"

#include <string>

#include "inference/_providers/provider_errors.h"
#include "rt/json/wire.h"

namespace inference::providers {

using simdjson::dom::element_type;

const char* kind_of(Element e) {
  switch (e.type()) {
    case element_type::OBJECT: return "an object";
    case element_type::ARRAY: return "a list";
    case element_type::STRING: return "a text";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "a number";
    case element_type::BOOL: return "a boolean";
    case element_type::NULL_VALUE: break;
  }
  return "null";
}

const char* kind_of(nb::handle v) {
  if (v.is_none()) return "null";
  // This test must come before the number test: Python's bool is a subclass of int, so True would
  // otherwise be called a number.
  if (PyBool_Check(v.ptr())) return "a boolean";
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return "a number";
  if (PyUnicode_Check(v.ptr())) return "a text";
  if (PyList_Check(v.ptr())) return "a list";
  if (PyTuple_Check(v.ptr())) return "a tuple";
  return "an object";  // a mapping, a wire object or a record
}

namespace {

const char* name_of(JsonType t) {
  switch (t) {
    case JsonType::Object: return "an object";
    case JsonType::Array: return "a list";
    case JsonType::Text: return "a text";
    case JsonType::Number: return "a number";
    case JsonType::Integer: return "a whole number";
    case JsonType::Bool: break;
  }
  return "a boolean";
}

}  // namespace

// Integer goes by how the number was parsed, not by its value: 5 passes, while 5.0 is a double and
// passes only as Number.
bool is_of(Element e, JsonType t) {
  switch (t) {
    case JsonType::Object: return e.is_object();
    case JsonType::Array: return e.is_array();
    case JsonType::Text: return e.is_string();
    case JsonType::Number: return e.is_number();
    case JsonType::Integer: return e.is_int64() || e.is_uint64();
    case JsonType::Bool: break;
  }
  return e.is_bool();
}

namespace {

std::string compact(Element e) {
  std::string out;
  rt::json::append(out, e);
  return out;
}

// What came, as the reply spelled it where it can be had.
std::string shown(nb::handle v) {
  if (rt::json::WireValue* w = rt::json::as_wire(v); w && w->native()) return compact(w->element());
  return rt::py::repr(v);
}

// An empty `path` means the reply itself. With "usage.total", "a whole number" and "a text" the
// result is: The provider's reply holds a text at `usage.total`, where a whole number belongs.
std::string found_text(std::string_view path, std::string_view expected, const char* found) {
  std::string what = "The provider's reply ";
  if (path.empty())
    what += std::string("is ") + found + ", where " + std::string(expected) + " belongs";
  else
    what += std::string("holds ") + found + " at `" + std::string(path) + "`, where " + std::string(expected) +
            " belongs";
  return what;
}

[[noreturn]] void raise_found(std::string_view path, JsonType expected, const char* found, std::string_view came) {
  rt::py::raise_instance(exceptions::providers::foreign_reply(found_text(path, name_of(expected), found), came));
}

// The path of the object that holds the member at `path`: "" for a member of the reply.
std::string_view parent_of(std::string_view path) {
  // "choices.message.content" gives "choices.message", and "usage" has no dot, so it gives "".
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

// The member `name` of `object`, which must be an object, when it is present and not null.
std::optional<Element> present(Element object, std::string_view name, std::string_view path) {
  // Without this check, at_key's error on a list or a text would be taken for an absent member and
  // the malformed parent would go unreported.
  if (!object.is_object()) raise_wrong_type(parent_of(path), JsonType::Object, object);
  auto v = object.at_key(name);
  if (v.error() || v.value_unsafe().is_null()) return std::nullopt;
  return v.value_unsafe();
}

}  // namespace

// The lookup is in `object`; `reply` is only quoted when the member is missing or null, so that
// the error shows the whole reply.
Element required_member(Element reply, Element object, std::string_view name, std::string_view path,
                        JsonType type) {
  std::optional<Element> e = present(object, name, path);
  if (!e) raise_missing_member(reply, path);
  if (!is_of(*e, type)) raise_wrong_type(path, type, *e);
  return *e;
}

// Only absence is forgiven here: a missing or null member gives nullopt, but one of another kind
// still raises.
std::optional<Element> typed_member(Element object, std::string_view name, std::string_view path, JsonType type) {
  std::optional<Element> e = present(object, name, path);
  if (e && !is_of(*e, type)) raise_wrong_type(path, type, *e);
  return e;
}

// Taking an optional parent lets lookups be chained: an absent outer object makes the inner member
// absent too, without an error.
std::optional<Element> typed_member(const std::optional<Element>& object, std::string_view name,
                                    std::string_view path, JsonType type) {
  return object ? typed_member(*object, name, path, type) : std::nullopt;
}

// The member's kind is left to the caller, though `object` must still be an object.
std::optional<Element> any_member(Element object, std::string_view name, std::string_view path) {
  return present(object, name, path);
}

// Absent, null and "" all come back as an empty view, so use text_member where the difference
// matters. The view points into the parsed document and must not outlive it.
std::string_view text_of(Element object, std::string_view name, std::string_view path) {
  auto v = typed_member(object, name, path, JsonType::Text);
  return v ? v->get_string().value_unsafe() : std::string_view();
}

std::string_view text_of(const std::optional<Element>& object, std::string_view name, std::string_view path) {
  return object ? text_of(*object, name, path) : std::string_view();
}

nb::object text_member(Element reply, Element object, std::string_view name, std::string_view path,
                       bool required) {
  std::optional<Element> v = required ? required_member(reply, object, name, path, JsonType::Text)
                                      : typed_member(object, name, path, JsonType::Text);
  // None stands for an absent or null member, while an empty text stays an empty str.
  if (!v) return nb::none();
  std::string_view t = v->get_string().value_unsafe();
  return nb::str(t.data(), t.size());
}

// An absent or null count is None, not 0. A count sent as "5" or 5.0 raises, and the sign is not
// checked.
nb::object count_member(Element object, std::string_view name, std::string_view path) {
  auto v = typed_member(object, name, path, JsonType::Integer);
  return v ? rt::json::to_python(*v) : nb::none();
}

nb::object count_member(const std::optional<Element>& object, std::string_view name, std::string_view path) {
  return object ? count_member(*object, name, path) : nb::none();
}

void raise_missing_member(Element reply, std::string_view path) {
  // For a top-level member, a reply that is no object is the real fault: a reply of [1] is
  // reported as a list where an object belongs, not as lacking the member.
  if (!reply.is_object() && path.find('.') == std::string_view::npos)
    raise_found("", JsonType::Object, kind_of(reply), compact(reply));
  rt::py::raise_instance(exceptions::providers::foreign_reply(
      "The provider's reply holds no `" + std::string(path) + "`", compact(reply)));
}

void raise_missing_member(nb::handle reply, std::string_view path) {
  std::string what = "The provider's reply holds no `" + std::string(path) + "`";
  // None leaves nothing worth quoting, so the text goes out alone.
  if (reply.is_none()) rt::py::raise_instance(exceptions::providers::unusable_reply(what));
  rt::py::raise_instance(exceptions::providers::foreign_reply(what, shown(reply)));
}

void raise_wrong_type(std::string_view path, JsonType expected, Element got) {
  raise_found(path, expected, kind_of(got), compact(got));
}

void raise_wrong_type(std::string_view path, JsonType expected, nb::handle got) {
  raise_found(path, expected, kind_of(got), shown(got));
}

nb::object sendable(nb::object value, std::string_view path) {
  if (PyUnicode_Check(value.ptr()) && !PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) {
    PyErr_Clear();
    rt::py::raise_instance(exceptions::providers::foreign_reply(
        "The provider's reply holds a text at `" + std::string(path) + "` that UTF-8 cannot encode", shown(value)));
  }
  return value;
}

void raise_wrong_event(std::string_view event, Element got) {
  std::string what = "The provider's " + std::string(event) + " event is " + kind_of(got) + ", where " +
                     name_of(JsonType::Object) + " belongs";
  rt::py::raise_instance(exceptions::providers::foreign_reply(what, compact(got)));
}

// Builds the error without raising it, so the returned text is quoted and masked as a raised one
// would be. `expected` is free text, so it can describe more than a JsonType can.
std::string wrong_type_text(std::string_view path, std::string_view expected, Element got) {
  return rt::py::str(exceptions::providers::foreign_reply(found_text(path, expected, kind_of(got)), compact(got)));
}

nb::object checked(nb::handle value, JsonType type, std::string_view path, bool required) {
  if (value.is_none()) {
    // A required None is reported as null in the wrong place, whereas required_member reports a
    // null member as missing.
    if (required) raise_wrong_type(path, type, value);
    return nb::none();
  }
  PyObject* v = value.ptr();
  // Booleans are kept out of the numbers, so True fits neither Number nor Integer.
  bool boolean = PyBool_Check(v), number = !boolean && (PyLong_Check(v) || PyFloat_Check(v));
  // A tuple is accepted as an array, although kind_of names it apart from a list.
  bool textual = PyUnicode_Check(v), list = PyList_Check(v) || PyTuple_Check(v);
  bool fits = false;
  switch (type) {
    // Object is decided by exclusion, as in kind_of, so that mappings, wire objects and records
    // all fit.
    case JsonType::Object: fits = !boolean && !number && !textual && !list; break;
    case JsonType::Array: fits = list; break;
    case JsonType::Text: fits = textual; break;
    case JsonType::Number: fits = number; break;
    case JsonType::Integer: fits = !boolean && PyLong_Check(v); break;
    case JsonType::Bool: fits = boolean; break;
  }
  if (!fits) raise_wrong_type(path, type, value);
  return nb::borrow(value);
}

}  // namespace inference::providers
