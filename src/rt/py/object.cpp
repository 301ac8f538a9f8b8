#include "rt/py/object.h"

namespace rt::py {

nb::object import(const char* name) { return nb::module_::import_(name); }

nb::object lookup(std::string_view dotted) {
  std::string path(dotted);
  std::size_t split = path.size();
  nb::object module;
  // Find the longest prefix that imports as a module.
  while (true) {
    try {
      module = nb::module_::import_(path.substr(0, split).c_str());
      break;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      std::size_t dot = path.rfind('.', split - 1);
      if (dot == std::string::npos || dot == 0) throw;
      split = dot;
    }
  }
  nb::object obj = module;
  std::size_t start = split;
  while (start < path.size()) {
    std::size_t next = path.find('.', start + 1);
    if (next == std::string::npos) next = path.size();
    std::string name = path.substr(start + 1, next - start - 1);
    obj = obj.attr(name.c_str());
    start = next;
  }
  return obj;
}

std::string repr(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

std::string str(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }

std::string quoted(std::string_view text) {
  nb::str s(text.data(), text.size());
  return rt::py::repr(nb::handle(s));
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
  PyErr_SetString(PyExc_ValueError, std::string(message).c_str());
  throw nb::python_error();
}

void raise_type_error(std::string_view message) {
  PyErr_SetString(PyExc_TypeError, std::string(message).c_str());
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

std::string text_argument(nb::handle value, std::string_view what) {
  if (!PyUnicode_Check(value.ptr()))
    raise_type_error(std::string(what) + " must be a text, not " + Py_TYPE(value.ptr())->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace rt::py
