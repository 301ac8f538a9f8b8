/*
 * Defines the Python module: its `loads`, `parse` and `dumps` functions and, through `bind_wire`,
 * the wire object type. Both readers first hand a str unfit for the UTF-8 path to json.loads
 * itself, then parse a view of the input's bytes. `dumps` turns its keyword arguments into
 * DumpOptions and decodes the finished bytes into a str.
 */
#include "rt/json/module.h"

#include <nanobind/stl/string.h>

#include <cstring>

#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"
#include "rt/py/once.h"

namespace rt::json {
namespace {

// The view borrows from `v`, or from `keep` for a bytearray, so both must outlive it. A bytearray
// is copied because it can be changed or resized while the view is in use; str and bytes are
// immutable.
std::string_view bytes_or_text(nb::handle v, std::string& keep) {
  if (PyUnicode_Check(v.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) throw nb::python_error();
    return {s, static_cast<size_t>(n)};
  }
  if (PyBytes_Check(v.ptr())) return {PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr()))};
  if (PyByteArray_Check(v.ptr())) {
    keep.assign(PyByteArray_AS_STRING(v.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(v.ptr())));
    return keep;
  }
  rt::py::raise_type_error("the JSON object must be str, bytes or bytearray, not " +
                           std::string(Py_TYPE(v.ptr())->tp_name));
}

// A str that json.loads reads itself: one holding lone surrogates (it has no UTF-8 form)
// or NUL. JSON has no place for NUL, and the fallback reading the text's UTF-8 bytes
// could take "1\0" for UTF-16 and accept it, where json.loads of the str refuses it.
bool str_for_json_loads(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (s) return std::memchr(s, 0, static_cast<size_t>(n)) != nullptr;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  // The answer is a plain true, so the encoding error must not stay pending when json.loads is
  // called next.
  PyErr_Clear();
  return true;
}

nb::object json_loads(nb::handle s) {
  static constinit rt::py::Once loads{[] { return rt::py::lookup("json.loads"); }};
  return loads(s);
}

}  // namespace

nb::module_ define_module(std::string_view dotted) {
  using namespace nb::literals;
  nb::module_ m = rt::py::define_module(dotted, "JSON reading (simdjson) and writing in C++.");
  bind_wire(m);
  m.def("loads", [](nb::handle s) {
         // This test has to come first: `bytes_or_text` raises on a str with lone surrogates,
         // which json.loads accepts.
         if (str_for_json_loads(s)) return json_loads(s);
         std::string keep;
         return loads(bytes_or_text(s, keep));
       }, "s"_a, "What json.loads(s) gives, parsed by simdjson.");
  m.def("parse", [](nb::handle s) {
         if (str_for_json_loads(s)) return json_loads(s);  // a value of json.loads is a wire value too
         std::string keep;
         return wire_value(parse(bytes_or_text(s, keep)));
       }, "s"_a, "The document as wire values: objects as WireObject, arrays as lists.");
  m.def("dumps",
        [](nb::handle obj, bool ensure_ascii, nb::handle separators, bool allow_nan) {
          DumpOptions o;
          // These own the text that the string_views in `o` point to, so they are declared outside
          // the block and live until `dumps` returns.
          std::string item, key;
          if (!separators.is_none()) {
            nb::tuple t = nb::cast<nb::tuple>(separators);
            if (nb::len(t) != 2) rt::py::raise_value_error("separators must be (item, key)");
            item = nb::cast<std::string>(t[0]);
            key = nb::cast<std::string>(t[1]);
            o.item_separator = item;
            o.key_separator = key;
          }
          o.ensure_ascii = ensure_ascii;
          // Goes with "surrogatepass" in the decoding below: without ensure_ascii, a lone U+D800
          // is written as three bytes and decoded back to the same character. A strict decode
          // would refuse those bytes.
          o.keep_surrogates = true;
          o.non_finite = allow_nan ? DumpOptions::NonFinite::Tokens : DumpOptions::NonFinite::Refuse;
          std::string out = dumps(obj, o);
          PyObject* text = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
          if (!text) throw nb::python_error();
          return nb::steal<nb::str>(text);
        },
        "obj"_a.none(), nb::kw_only(), "ensure_ascii"_a = true, "separators"_a = nb::none(),
        "allow_nan"_a = true, "What json.dumps(obj, ...) gives for these options.");
  return m;
}

}  // namespace rt::json
