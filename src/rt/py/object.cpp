#include "rt/py/object.h"

#include <cstdint>
#include <cstring>

namespace rt::py {

nb::object import(const char* name) { return nb::module_::import_(name); }

namespace {

// True when the ModuleNotFoundError of `e` names `path` or one of its dotted prefixes:
// the module looked for is missing, not one that a module imports.
bool missing_part_of(nb::python_error& e, std::string_view path) {
  if (!e.matches(PyExc_ModuleNotFoundError)) return false;
  nb::object name = nb::getattr(e.value(), "name", nb::none());
  if (!nb::isinstance<nb::str>(name)) return false;
  std::string n = nb::cast<std::string>(name);
  return path.starts_with(n) && (path.size() == n.size() || path[n.size()] == '.');
}

// Whether the import system is still making `module` (its `__spec__._initializing`): its
// first import runs on this thread or on another one.
bool being_made(PyObject* module) {
  if (!PyModule_Check(module)) return false;
  PyObject* spec = PyDict_GetItemString(PyModule_GetDict(module), "__spec__");
  if (!spec || spec == Py_None) return false;
  // Read from the `__spec__`'s own dictionary: most never had the flag, and a failed
  // attribute read would cost an exception each time.
  nb::object fields = nb::steal(PyObject_GetAttrString(spec, "__dict__"));
  if (!fields.is_valid()) {
    PyErr_Clear();
    return false;
  }
  PyObject* flag = PyDict_Check(fields.ptr()) ? PyDict_GetItemString(fields.ptr(), "_initializing") : nullptr;
  if (!flag) return false;
  int set = PyObject_IsTrue(flag);
  if (set < 0) throw nb::python_error();
  return set == 1;
}

// Waits for the first imports of `path`'s packages and of `path` itself that another thread
// is running: a module found in sys.modules may not be complete yet, and importing it
// through the import system waits on its module lock (for this thread's own import it
// returns at once).
void wait_until_made(nb::handle modules, const std::string& path) {
  for (size_t end = path.find('.');; end = path.find('.', end + 1)) {
    std::string prefix = path.substr(0, end);
    PyObject* m = PyDict_GetItemString(modules.ptr(), prefix.c_str());
    if (m && being_made(m)) nb::module_::import_(prefix.c_str());
    if (end == std::string::npos) break;
  }
}

}  // namespace

nb::object lookup(std::string_view dotted) {
  std::string path(dotted);
  nb::handle modules = PyImport_GetModuleDict();
  // The longest prefix already loaded, else the longest that imports.
  size_t split = path.size();
  nb::object obj;
  for (size_t s = split;;) {
    if (PyDict_GetItemString(modules.ptr(), path.substr(0, s).c_str())) {
      wait_until_made(modules, path.substr(0, s));
      // Taken again: a first import that failed meanwhile took its module out.
      if (PyObject* m = PyDict_GetItemString(modules.ptr(), path.substr(0, s).c_str())) {
        obj = nb::borrow(m);
        split = s;
      }
      break;
    }
    size_t dot = path.rfind('.', s - 1);
    if (dot == std::string::npos || dot == 0) break;
    s = dot;
  }
  while (!obj.is_valid()) {
    try {
      obj = nb::module_::import_(path.substr(0, split).c_str());
    } catch (nb::python_error& e) {
      size_t dot = path.rfind('.', split - 1);
      if (!missing_part_of(e, path) || dot == std::string::npos || dot == 0) throw;
      split = dot;
    }
  }
  // The rest are attributes; a submodule not imported yet is imported.
  while (split < path.size()) {
    size_t next = path.find('.', split + 1);
    if (next == std::string::npos) next = path.size();
    std::string name = path.substr(split + 1, next - split - 1);
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name.c_str());
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError) || !PyModule_Check(obj.ptr()))
        throw nb::python_error();
      nb::python_error missing;
      try {
        value = nb::module_::import_(path.substr(0, next).c_str()).release().ptr();
      } catch (nb::python_error& e) {
        if (!missing_part_of(e, path.substr(0, next))) throw;
        missing.restore();
        throw nb::python_error();
      }
    }
    obj = nb::steal(value);
    split = next;
  }
  return obj;
}

std::string repr(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

std::string str(nb::handle h) {
  nb::str s(h);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (!utf8) throw nb::python_error();
  return std::string(utf8, static_cast<size_t>(size));
}

std::string display(nb::handle h) {
  nb::str s(h);
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string quoted(std::string_view text) {
  nb::str s(text.data(), text.size());
  return rt::py::repr(nb::handle(s));
}

nb::handle interned(const char* name) {
  // Names are nearly always literals, so the address finds the text made before; its
  // contents are compared too, so a buffer reused for another name is never mistaken.
  struct Slot {
    const char* name = nullptr;
    PyObject* text = nullptr;
  };
  static Slot slots[512];
  uint64_t hash = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name)) * 0x9E3779B97F4A7C15ull;
  Slot& slot = slots[hash >> 55];  // the top 9 bits: literals lie a few bytes apart
  if (slot.name == name) {
    const char* held = PyUnicode_AsUTF8(slot.text);
    if (held && std::strcmp(held, name) == 0) return slot.text;
    PyErr_Clear();
  }
  PyObject* text = PyUnicode_InternFromString(name);
  if (!text) throw nb::python_error();
  if (slot.text == text) Py_DECREF(text);  // held by the slot already
  // A text the slot held before keeps its reference: what it was handed out as stays valid.
  slot = {name, text};
  return text;
}

void raise_from(nb::handle type, std::string_view message, nb::handle cause) {
  nb::object exc = type(nb::str(message.data(), message.size()));
  if (cause.is_valid() && !cause.is_none()) {
    Py_INCREF(cause.ptr());
    PyException_SetCause(exc.ptr(), cause.ptr());
  }
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw nb::python_error();
}

void raise_value_error(std::string_view message) {
  PyErr_SetObject(PyExc_ValueError, nb::str(message.data(), message.size()).ptr());
  throw nb::python_error();
}

void raise_type_error(std::string_view message) {
  PyErr_SetObject(PyExc_TypeError, nb::str(message.data(), message.size()).ptr());
  throw nb::python_error();
}

PyObject* fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

nb::object error_value(nb::python_error& e) {
  e.restore();
  return nb::steal(fetch_error());
}

nb::object super(nb::handle cls, nb::handle obj) {
  return nb::handle(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, obj);
}

nb::list text_list(std::initializer_list<std::string_view> items) {
  nb::list out;
  for (auto item : items) out.append(nb::str(item.data(), item.size()));
  return out;
}

nb::tuple unpack(nb::handle value, size_t n) {
  if (!Py_TYPE(value.ptr())->tp_iter && !PySequence_Check(value.ptr()))
    raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                     " object");
  nb::tuple items(value);
  if (items.size() < n)
    raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                      std::to_string(items.size()) + ")");
  if (items.size() > n)
    raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  return items;
}

std::string text_argument(nb::handle value, std::string_view what) {
  if (!PyUnicode_Check(value.ptr()))
    raise_type_error(std::string(what) + " must be a text, not " + Py_TYPE(value.ptr())->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

bool is_text(nb::handle value, std::string_view text) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(data, static_cast<size_t>(size)) == text;
}

bool is_mapping(nb::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  static constinit rt::py::Once mapping{[] { return lookup("collections.abc.Mapping"); }};
  int r = PyObject_IsInstance(obj.ptr(), mapping.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

}  // namespace rt::py
