#include "rt/py/refusal.h"

namespace rt::py {

void mark_refusal(nb::handle error, std::string_view text, std::optional<size_t> limit) {
  nb::setattr(error, "client_refusal", nb::str(text.data(), text.size()));
  nb::setattr(error, "limit", limit ? nb::object(nb::int_(*limit)) : nb::none());
}

nb::object find_refusal(nb::handle error) {
  constexpr int kDepth = 4;
  nb::object at = nb::borrow(error);
  for (int i = 0; i < kDepth && at.is_valid() && PyExceptionInstance_Check(at.ptr()); ++i) {
    PyObject* dict = PyObject_GenericGetDict(at.ptr(), nullptr);
    if (!dict) {
      PyErr_Clear();
    } else {
      nb::object attrs = nb::steal(dict);
      PyObject* text = PyDict_GetItemString(dict, "client_refusal");  // borrowed
      if (text && PyUnicode_Check(text)) return at;
    }
    at = nb::steal(PyException_GetCause(at.ptr()));
  }
  return nb::object();
}

}  // namespace rt::py
