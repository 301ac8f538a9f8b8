/*
 * Walks a Python value and appends its JSON text to one string. `value` picks the form by type,
 * and `sequence` and `mapping` call back into it for their members, so nesting in the value
 * becomes nesting of C++ calls. A Guard for each non-empty container being written catches cycles
 * and counts depth against the interpreter's recursion limit. Failures leave as nb::python_error
 * with the Python error set, and the partial text is dropped with the Writer. The GIL must be held
 * throughout.
 */
#include "rt/json/dumps.h"

#include <cmath>
#include <unordered_set>

#include "rt/base/json/text.h"

namespace rt::json {
namespace {

class Writer {
 public:
  Writer(const DumpOptions& options) : o_(options) {}

  // Order matters: True and False are tested before PyLong_Check because bool is a subclass of
  // int, and would otherwise come out as 1 and 0. The `other` hook comes last, so it sees just the
  // kinds no branch above took, and it appends to the same buffer.
  void value(PyObject* v) {
    if (v == Py_None) {
      out_ += "null";
    } else if (v == Py_True) {
      out_ += "true";
    } else if (v == Py_False) {
      out_ += "false";
    } else if (PyUnicode_Check(v)) {
      string(v);
    } else if (PyLong_Check(v)) {
      integer(v);
    } else if (PyFloat_Check(v)) {
      real(PyFloat_AS_DOUBLE(v));
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
      sequence(v);
    } else if (PyDict_Check(v)) {
      mapping(v);
    } else if (!o_.other || !o_.other(v, out_, o_)) {
      std::string message = "Object of type ";
      message += Py_TYPE(v)->tp_name;
      message += " is not JSON serializable";
      PyErr_SetString(PyExc_TypeError, message.c_str());
      throw nb::python_error();
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void string(PyObject* v) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &size);
    if (text) return base::json::append_string(out_, {text, static_cast<size_t>(size)}, o_.ensure_ascii);
    // Only a lone surrogate stops UTF-8: json writes it as any other character.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    // The pending error must be gone before the next call into Python, which would otherwise run
    // with an exception set.
    PyErr_Clear();
    nb::object passed = nb::steal(PyUnicode_AsEncodedString(v, "utf-8", "surrogatepass"));
    if (!passed.is_valid()) throw nb::python_error();
    // The last argument asks for lone surrogates to be escaped unless the options keep them:
    // U+D800 arrives here as the bytes ED A0 80.
    base::json::append_string(out_, {PyBytes_AS_STRING(passed.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(passed.ptr()))},
                              o_.ensure_ascii, !o_.keep_surrogates);
  }

  // int.__repr__, also for subclasses (an IntEnum member is written as its number).
  void integer(PyObject* v) {
    nb::object text = nb::steal(PyLong_Type.tp_repr(v));
    if (!text.is_valid()) throw nb::python_error();
    out_ += nb::borrow<nb::str>(text).c_str();
  }

  void real(double d) {
    if (!std::isfinite(d)) {
      switch (o_.non_finite) {
        case DumpOptions::NonFinite::Null:
          out_ += "null";
          return;
        case DumpOptions::NonFinite::Refuse:
          PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
          throw nb::python_error();
        case DumpOptions::NonFinite::Tokens:
          out_ += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
          return;
      }
    }
    // float.__repr__: the shortest text that reads back as the same double.
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    // ADD_DOT_0 keeps a whole number a float: 1.0 is written "1.0", not "1".
    if (!text) throw nb::python_error();
    out_ += text;
    PyMem_Free(text);
  }

  void sequence(PyObject* v) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    // Empty containers return before the Guard, so they cost no set entry and no recursion level.
    if (n == 0) {
      out_ += "[]";
      return;
    }
    Guard guard(*this, v);
    out_ += '[';
    // The size is read again on each turn, since writing an item can run Python code (the `other`
    // hook, a subclass's items()) that shrinks the list. The owned `item` stays alive even if that
    // code removes it.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
      if (i) out_ += o_.item_separator;
      nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(v, i));
      value(item.ptr());
    }
    out_ += ']';
  }

  void mapping(PyObject* v) {
    // The size is that of the dict's own storage: a subclass with nothing there is written as {}
    // without its items() being asked.
    if (PyDict_GET_SIZE(v) == 0) {
      out_ += "{}";
      return;
    }
    Guard guard(*this, v);
    out_ += '{';
    bool first = true;
    auto member = [&](PyObject* key, PyObject* item) {
      if (!first) out_ += o_.item_separator;
      first = false;
      // `this->` is needed because the parameter hides the method of the same name.
      this->key(key);
      out_ += o_.key_separator;
      value(item);
    };
    if (PyDict_CheckExact(v)) {
      Py_ssize_t pos = 0;
      PyObject *k, *item;
      while (PyDict_Next(v, &pos, &k, &item)) {
        // PyDict_Next lends its references; these owners keep key and item alive while writing
        // them may run Python code.
        nb::object key_ref = nb::borrow(k), item_ref = nb::borrow(item);
        member(k, item);
      }
    } else {
      // A mapping subclass is read through its items(), as json does.
      nb::object items = nb::steal(PyMapping_Items(v));
      if (!items.is_valid()) throw nb::python_error();
      for (nb::handle pair : items) {
        // An overridden items() can return anything, and PyTuple_GET_ITEM checks neither type nor
        // length.
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
          PyErr_SetString(PyExc_ValueError, "items must return tuples of length 2");
          throw nb::python_error();
        }
        member(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
      }
    }
    out_ += '}';
  }

  // Non-string keys become quoted text: 1 gives "1" and True gives "true", tested before int for
  // the same reason as in `value`. Keys are not compared once converted, so {1: "a", "1": "b"}
  // writes "1" twice.
  void key(PyObject* k) {
    if (PyUnicode_Check(k)) return string(k);
    out_ += '"';
    if (PyFloat_Check(k)) {
      real(PyFloat_AS_DOUBLE(k));
    } else if (k == Py_True || k == Py_False || k == Py_None) {
      out_ += k == Py_True ? "true" : k == Py_False ? "false" : "null";
    } else if (PyLong_Check(k)) {
      integer(k);
    } else {
      std::string message = "keys must be str, int, float, bool or None, not ";
      message += Py_TYPE(k)->tp_name;
      PyErr_SetString(PyExc_TypeError, message.c_str());
      throw nb::python_error();
    }
    out_ += '"';
  }

  // Marks a container as being written: meeting it again inside itself is a cycle.
  struct Guard {
    Guard(Writer& w, PyObject* c) : w_(w), c_(c) {
      // On a repeat the entry belongs to the outer Guard and must stay; this destructor won't run,
      // because the constructor throws. A container met twice side by side is no cycle: with x =
      // [1], [x, x] gives [[1], [1]], as the first Guard has erased x by then.
      if (!w_.open_.insert(c).second) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw nb::python_error();
      }
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
        // The destructor does not run for a constructor that throws, so the entry just added is
        // removed by hand.
        w_.open_.erase(c);
        throw nb::python_error();
      }
    }
    ~Guard() {
      Py_LeaveRecursiveCall();
      w_.open_.erase(c_);
    }
    Writer& w_;
    PyObject* c_;
  };

  const DumpOptions& o_;
  std::string out_;
  // Containers now being written, compared by identity. The pointers are not owned; the callers up
  // the stack keep them alive.
  std::unordered_set<PyObject*> open_;
};

}  // namespace

std::string dumps(nb::handle value, const DumpOptions& options) {
  Writer w(options);
  w.value(value.ptr());
  return w.take();
}

}  // namespace rt::json
