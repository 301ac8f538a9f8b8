/*
 * Marks an exception with plain attributes saying that the client itself refused, and later finds
 * those marks again. Both searches start at the given error and follow `__cause__`, reading each
 * instance dictionary directly; the second also descends into exception groups. The marking
 * functions and the searches share the attribute names as literals, so these change together.
 */
#include "rt/py/refusal.h"

namespace rt::py {
namespace {

// Errors examined along one path, the starting one included: the error and at most three causes.
// It also ends a cause chain that loops.
constexpr int kDepth = 4;

// The attribute dictionary of the exception `at`, borrowed by `keep`, or nullptr.
PyObject* attributes(nb::handle at, nb::object& keep) {
  PyObject* dict = PyObject_GenericGetDict(at.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return nullptr;
  }
  keep = nb::steal(dict);
  return dict;
}

bool marked(PyObject* dict) {
  PyObject* text = dict ? PyDict_GetItemString(dict, "client_refusal") : nullptr;  // borrowed
  return text && PyUnicode_Check(text);
}

}  // namespace

void mark_refusal(nb::handle error, std::string_view text, std::optional<size_t> limit) {
  nb::setattr(error, "client_refusal", nb::str(text.data(), text.size()));
  nb::setattr(error, "limit", limit ? nb::object(nb::int_(*limit)) : nb::none());
}

void mark_exhaustion(nb::handle error, std::string_view text) {
  mark_refusal(error, text, std::nullopt);
  nb::setattr(error, "exhausted", nb::bool_(true));
}

nb::object find_refusal(nb::handle error) {
  nb::object at = nb::borrow(error);
  for (int i = 0; i < kDepth && at.is_valid() && PyExceptionInstance_Check(at.ptr()); ++i) {
    nb::object keep;
    if (marked(attributes(at, keep))) return at;
    at = nb::steal(PyException_GetCause(at.ptr()));
  }
  return nb::object();
}

bool meets_own_limit(nb::handle error) {
  // `depth` is passed by value, so sibling members do not use up each other's levels: a group at 0
  // has members at 1, and nothing at 4 is read.
  auto search = [](auto& self, nb::handle error, int depth) -> bool {
    nb::object at = nb::borrow(error);
    for (int i = 0; depth < kDepth && at.is_valid() && PyExceptionInstance_Check(at.ptr()); ++i, ++depth) {
      nb::object keep;
      PyObject* dict = attributes(at, keep);
      if (marked(dict)) {
        PyObject* limit = PyDict_GetItemString(dict, "limit");
        PyObject* exhausted = PyDict_GetItemString(dict, "exhausted");
        // A mark with neither ends nothing: the search goes on to members and causes, where
        // find_refusal would have stopped.
        if ((limit && limit != Py_None) || exhausted == Py_True) return true;
      }
      if (PyErr_GivenExceptionMatches(at.ptr(), PyExc_BaseExceptionGroup)) {
        nb::object members = nb::getattr(at, "exceptions", nb::tuple());
        if (PyTuple_Check(members.ptr()))
          for (nb::handle member : nb::borrow<nb::tuple>(members))
            if (self(self, member, depth + 1)) return true;
      }
      at = nb::steal(PyException_GetCause(at.ptr()));
    }
    return false;
  };
  return search(search, error, 0);
}

}  // namespace rt::py
