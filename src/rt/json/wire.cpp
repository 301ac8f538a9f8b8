/*
 * Gives Python a JSON object whose members are read as attributes, and plain dicts and lists on
 * request. Arrays become lists at once, but an object is just wrapped in a WireValue; `member`
 * converts a member when first asked and caches it. Each step exists twice: over simdjson
 * elements, and over the Python values json.loads gave for a document simdjson refused. Snake
 * mode, passed down to nested wrappers, translates names between snake and camel case and treats
 * Base64 and user data members specially.
 */
#include "rt/json/wire.h"

#include "rt/py/nanobind.h"

#include <new>

#include "rt/base/codec/base64.h"

namespace rt::json {
namespace {

using simdjson::dom::element_type;

// Google's bytes fields, sent as Base64 text.
bool bytes_member(std::string_view key) { return key == "thoughtSignature" || key == "data"; }

// User data whose keys are the caller's own: kept as they are in snake dumps.
bool user_data_member(std::string_view key) {
  return key == "args" || key == "response" || key == "parametersJsonSchema" ||
         key == "responseJsonSchema" || key == "labels" || key == "customMetadata";
}

// Declared ahead because it and `snake_member` call each other.
nb::object snake_python(Element e);

// `key` is the name as the document spells it, since the two tests compare camel case. A bytes
// member becomes bytes ("aGk=" gives b"hi"); text that does not decode falls through and stays a
// str. Under a user data key nothing is renamed at any depth: {"args": {"myKey": 1}} keeps
// "myKey".
nb::object snake_member(std::string_view key, Element v) {
  if (bytes_member(key) && v.is_string()) {
    std::string_view t = v.get_string().value_unsafe();
    if (auto raw = rt::base::codec::base64_decode_any(t)) return nb::bytes(raw->data(), raw->size());
  }
  if (user_data_member(key)) return to_python(v);
  return snake_python(v);
}

nb::object snake_python(Element e) {
  switch (e.type()) {
    case element_type::OBJECT: {
      nb::dict out;
      // The copy into a dom::object lives as long as the loop; iterating the reference from
      // value_unsafe() would outlive the temporary result it points into.
      for (auto field : simdjson::dom::object(e.get_object().value_unsafe())) {
        std::string name = snake_case(field.key);
        // Assignment lets the later of two fields with the same snake name win, for instance
        // "fooBar" followed by "foo_bar".
        out[nb::str(name.data(), name.size())] = snake_member(field.key, field.value);
      }
      return out;
    }
    case element_type::ARRAY: {
      nb::list out;
      simdjson::dom::array a = e.get_array().value_unsafe();
      for (Element item : a) out.append(snake_python(item));
      return out;
    }
    default: return to_python(e);
  }
}

nb::object snake_python(nb::handle v);

// The same for a value json.loads made (a document simdjson refused).
nb::object snake_member(std::string_view key, nb::handle v) {
  if (bytes_member(key) && PyUnicode_Check(v.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!utf8) throw nb::python_error();
    if (auto raw = rt::base::codec::base64_decode_any(std::string_view(utf8, static_cast<size_t>(size))))
      return nb::bytes(raw->data(), raw->size());
  }
  static constinit rt::py::Once deepcopy{[] { return rt::py::lookup("copy.deepcopy"); }};
  // Copied, so that a caller who edits the dump does not change the document's own value.
  if (user_data_member(key)) return deepcopy(v);
  return snake_python(v);
}

nb::object snake_python(nb::handle v) {
  if (PyDict_Check(v.ptr())) {
    nb::dict out;
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    while (PyDict_Next(v.ptr(), &pos, &k, &item)) {
      std::string key = nb::cast<std::string>(nb::handle(k));
      std::string name = snake_case(key);
      out[nb::str(name.data(), name.size())] = snake_member(key, item);
    }
    return out;
  }
  if (PyList_Check(v.ptr())) {
    nb::list out;
    for (nb::handle item : nb::borrow<nb::list>(v)) out.append(snake_python(item));
    return out;
  }
  // What remains from json.loads is scalars, which are immutable and can be shared.
  return nb::borrow(v);
}

// Builds the Python instance in three steps: allocate, construct the WireValue in its storage,
// mark it ready. Until the last step inst_ready is false, which keeps the attribute and garbage
// collector slots below away from unconstructed memory.
nb::object make(WireValue&& v) {
  nb::object o = nb::inst_alloc(nb::type<WireValue>());
  new (nb::inst_ptr<WireValue>(o)) WireValue(std::move(v));
  nb::inst_mark_ready(o);
  return o;
}

// The wire form of a value json.loads made (objects of a refused document).
nb::object py_wire_value(const std::shared_ptr<const Document>& doc, nb::handle v, bool snake = false) {
  if (PyDict_Check(v.ptr())) return make(WireValue(doc, nb::borrow(v), snake));
  if (PyList_Check(v.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    nb::object out = nb::steal(PyList_New(n));
    if (!out.is_valid()) throw nb::python_error();
    // PyList_SET_ITEM takes over the reference, hence release(). If a nested call throws, `out`
    // frees the half-filled list, whose empty slots are null.
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.ptr(), i, py_wire_value(doc, PyList_GET_ITEM(v.ptr(), i), snake).release().ptr());
    return out;
  }
  return nb::borrow(v);
}

// Drops None members from dicts at every depth, user data included, but keeps None in lists, where
// removal would shift positions: {"a": None, "b": [None, {"c": None}]} gives {"b": [None, {}]}.
nb::object without_none(nb::handle v) {
  if (PyDict_Check(v.ptr())) {
    nb::dict out;
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    while (PyDict_Next(v.ptr(), &pos, &k, &item))
      if (item != Py_None) out[k] = without_none(item);
    return out;
  }
  if (PyList_Check(v.ptr())) {
    nb::list out;
    for (nb::handle item : nb::borrow<nb::list>(v)) out.append(without_none(item));
    return out;
  }
  return nb::borrow(v);
}

// Identity is the quick path: attribute names in source code are usually interned, so the same
// object comes back each time.
bool same_name(PyObject* a, PyObject* b) {
  return a == b || PyUnicode_Compare(a, b) == 0;
}

PyObject* wire_getattro(PyObject* self, PyObject* name) {
  // Methods and the type's own attributes first; everything else is a member. An
  // instance made by __new__ alone holds no object, so it has no members.
  if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name) || !nb::inst_ready(self))
    return PyObject_GenericGetAttr(self, name);
  // A C++ exception must not cross into the interpreter's C code, so each one caught here becomes
  // a Python error and a null return.
  try {
    nb::object v = nb::inst_ptr<WireValue>(self)->member(name);
    // An invalid object means the member is absent; a JSON null is a valid None and returns here.
    if (v.is_valid()) return v.release().ptr();
    // Google's records read an absent field as None (private names stay missing).
    if (nb::inst_ptr<WireValue>(self)->snake() && PyUnicode_GET_LENGTH(name) > 0 &&
        PyUnicode_READ_CHAR(name, 0) != '_')
      Py_RETURN_NONE;
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name,
               name);
  return nullptr;
}

int wire_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, which the collector has to be told
  // about.
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<WireValue>(self)->traverse(visit, arg);
}

int wire_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<WireValue>(self)->clear();
  return 0;
}

PyType_Slot wire_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(wire_getattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(wire_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wire_clear)},
    {0, nullptr},
};

}  // namespace

// Wraps an object without reading its members, while an array is converted at once, with the
// objects inside it wrapped in turn. Scalars become ordinary Python values.
nb::object wire_value(const std::shared_ptr<const Document>& doc, Element e) {
  switch (e.type()) {
    case element_type::OBJECT: return make(WireValue(doc, e));
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!out.is_valid()) throw nb::python_error();
      Py_ssize_t i = 0;
      for (Element item : a) PyList_SET_ITEM(out.ptr(), i++, wire_value(doc, item).release().ptr());
      return out;
    }
    default: return to_python(e);
  }
}

// As `wire_value`, but each wrapper made here is in snake mode, also those inside arrays.
nb::object snake_wire_value(const std::shared_ptr<const Document>& doc, Element e) {
  switch (e.type()) {
    case element_type::OBJECT: return make(WireValue(doc, e, true));
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!out.is_valid()) throw nb::python_error();
      Py_ssize_t i = 0;
      for (Element item : a) PyList_SET_ITEM(out.ptr(), i++, snake_wire_value(doc, item).release().ptr());
      return out;
    }
    default: return to_python(e);
  }
}

// Puts "_" before each ASCII capital and lowers it: "thoughtSignature" gives "thought_signature",
// and "URL" gives "_u_r_l". Other bytes pass unchanged, so UTF-8 text survives.
std::string snake_case(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 4);
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Turns "thought_signature" into "thoughtSignature". Leading underscores are kept ("_foo_bar"
// gives "_fooBar"); later ones are dropped and raise the next character if it is an ASCII
// lowercase letter, so "a_1" gives "a1" and "from_" gives "from". It is therefore not an exact
// inverse of `snake_case`.
std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

nb::object wire_value(const std::shared_ptr<const Document>& doc) {
  // `root()` throws for a document held as a Python value, so `native()` decides first.
  return doc->native() ? wire_value(doc, doc->root()) : py_wire_value(doc, doc->python());
}

nb::object snake_wire_value(const std::shared_ptr<const Document>& doc) {
  return doc->native() ? snake_wire_value(doc, doc->root()) : py_wire_value(doc, doc->python(), true);
}

// Looks a member up and returns an invalid object when it is absent. Found values are cached under
// the name as asked, so reading an attribute again gives the same Python object; absent names are
// not cached and are searched for again.
nb::object WireValue::member(nb::handle name) {
  for (const auto& [k, v] : cache_)
    if (same_name(k.ptr(), name.ptr())) return v;
  nb::object value;
  if (native()) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) throw nb::python_error();
    std::string_view key(utf8, static_cast<size_t>(size));
    // Owns the bytes that `key` views in snake mode, so it must live as long as `key` does.
    std::string camel;
    if (snake_) {
      camel = camel_case(key);
      key = camel;
    }
    // The last of repeated keys wins, as in json.loads.
    std::optional<Element> hit;
    // The scan has no early exit on purpose: for {"a": 1, "a": 2} the second match replaces the
    // first.
    for (auto field : simdjson::dom::object(element().get_object().value_unsafe()))
      if (field.key == key) hit = field.value;
    if (!hit) return nb::object();
    // Without snake mode a Base64 member stays text. In snake mode user data comes back as plain
    // dicts with its own keys, while a "data" that is not a string takes the last branch and is
    // wrapped like other members.
    if (!snake_)
      value = wire_value(doc_, *hit);
    else if (bytes_member(key) && hit->is_string())
      value = snake_member(key, *hit);
    else if (user_data_member(key))
      value = to_python(*hit);
    else
      value = snake_wire_value(doc_, *hit);
  } else {
    nb::object key = nb::borrow(name);
    std::string camel;
    if (snake_) {
      camel = camel_case(nb::cast<std::string>(name));
      key = nb::str(camel.data(), camel.size());
    }
    PyObject* v = PyDict_GetItemWithError(py_.ptr(), key.ptr());
    if (!v) {
      // A null result means either absent or failed; the pending error tells them apart.
      if (PyErr_Occurred()) throw nb::python_error();
      return nb::object();
    }
    // The string test is made here, before `snake_member`, because that function would turn a
    // "data" object into a plain dict instead of a wrapper.
    if (!snake_)
      value = py_wire_value(doc_, v);
    else if ((bytes_member(camel) && PyUnicode_Check(v)) || user_data_member(camel))
      value = snake_member(camel, v);
    else
      value = py_wire_value(doc_, v, true);
  }
  // Reached only once the value is built, so a conversion that throws leaves the cache as it was.
  cache_.emplace_back(nb::borrow(name), value);
  return value;
}

// Builds new containers from the document on each call and does not look at the cache, so a list
// read as an attribute and then edited does not change the dump. The value json.loads made is
// deep-copied for the same reason in the other direction.
nb::object WireValue::dump(bool exclude_none) const {
  if (native()) {
    nb::object out = snake_ ? snake_python(element()) : to_python(element());
    return exclude_none ? without_none(out) : out;
  }
  static constinit rt::py::Once deepcopy{[] { return rt::py::lookup("copy.deepcopy"); }};
  nb::object out = snake_ ? snake_python(py_) : deepcopy(py_);
  return exclude_none ? without_none(out) : out;
}

// Reports the Python references this object owns directly. Py_VISIT returns from the function when
// `visit` gives nonzero, and needs the parameters to be named `visit` and `arg`.
int WireValue::traverse(visitproc visit, void* arg) const {
  for (const auto& [k, v] : cache_) {
    Py_VISIT(k.ptr());
    Py_VISIT(v.ptr());
  }
  Py_VISIT(py_.ptr());
  return 0;
}

// Breaks cycles that run through cached values, such as a wrapper appended to a list read from
// itself. The cache is emptied by the swap before the references drop, because releasing them can
// run Python code that comes back to this object. `py_` and the document stay, so members can
// still be read.
void WireValue::clear() {
  std::vector<std::pair<nb::object, nb::object>> dropped;
  dropped.swap(cache_);
}

WireValue* as_wire(nb::handle h) {
  // The checks run in this order because the later ones are meant for nanobind instances. The
  // pointer returned is borrowed from `h`.
  if (!nb::inst_check(h) || !nb::isinstance<WireValue>(h) || !nb::inst_ready(h)) return nullptr;
  return nb::inst_ptr<WireValue>(h);
}

void bind_wire(nb::module_& m) {
  using namespace nb::literals;
  // `model_dump` accepts `mode`, `exclude_unset` and `by_alias` but ignores them; `exclude_none`
  // alone changes the result.
  nb::class_<WireValue>(m, "WireObject",
                        "A read-only JSON object of a provider's reply: members as attributes.",
                        nb::type_slots(wire_slots))
      .def("model_dump",
           [](const WireValue& w, nb::handle, bool exclude_none, bool, bool) { return w.dump(exclude_none); },
           nb::kw_only(), "mode"_a = "python", "exclude_none"_a = false, "exclude_unset"_a = false,
           "by_alias"_a = false,
           "The whole object as dicts and lists (every member is set; `mode` changes nothing).")
      .def("__eq__", [](const WireValue& a, nb::handle b) -> nb::object {
             // Equality compares full dumps, so a snake wrapper and a plain one of the same object
             // differ where their names do. For other types NotImplemented lets Python try the
             // other operand: comparing with a dict gives False, not an error.
             WireValue* other = as_wire(b);
             if (!other) return nb::borrow(Py_NotImplemented);
             return nb::bool_(a.dump().equal(other->dump()));
           })
      .def("__copy__", [](nb::handle self) { return nb::borrow(self); })
      .def("__deepcopy__", [](nb::handle self, nb::handle) { return nb::borrow(self); }, "memo"_a)
      .def("__repr__", [](const WireValue& w) { return "WireObject(" + rt::py::repr(w.dump()) + ")"; });
  // Equal objects may hold unhashable members: like the libraries' records, unhashable.
  nb::setattr(m.attr("WireObject"), "__hash__", nb::none());
}

}  // namespace rt::json
