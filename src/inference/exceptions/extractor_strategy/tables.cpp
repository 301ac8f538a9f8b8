/*
 * Builds the Python dicts that map error codes, message patterns, class names and HTTP statuses to
 * the callables that make our errors. text_table and status_table turn static rows into dicts by
 * way of row_value and status_key, while copy_table and merged derive new dicts and leave their
 * inputs as they were. item reads one entry back from a dict or another mapping.
 */
#include "inference/exceptions/extractor_strategy/tables.h"

#include <string>

#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

nb::object row_value(const Row& row) {
  nb::handle cls = error_class(row.kind);
  switch (row.factory) {
    case Factory::NoOrganization:
      return cls.attr("no_organization");
    case Factory::Class:
      break;
  }
  return nb::borrow(cls);
}

// HTTPStatus is asked first, so ExtendedHTTPStatus decides only for a number the standard enum
// lacks. HTTPStatus members hash and compare as integers, so a lookup with plain 429 finds the row
// stored under the member.
nb::object status_key(int status) {
  static constinit rt::py::Once http_status{[] {
    return rt::py::lookup("http.HTTPStatus");
  }};
  static constinit rt::py::Once extended{[] {
    return rt::py::lookup(
        "ravu_inference.exceptions.extractor_strategy.extractor_strategy.ExtendedHTTPStatus");
  }};
  for (nb::handle e : {http_status.get(), extended.get()}) {
    nb::object members = e.attr("_value2member_map_");
    PyObject* found = PyDict_GetItemWithError(members.ptr(), nb::int_(status).ptr());
    // A miss returns null without setting an exception, so null alone does not mean failure;
    // PyErr_Occurred tells the two apart.
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return nb::int_(status);
}

}  // namespace

nb::dict text_table(std::initializer_list<Row> rows, const char* family) {
  nb::dict table;
  for (const Row& row : rows) {
    nb::object value = row_value(row);
    table[row.key] = value;
    if (row.ours && family) {
      std::string_view key(row.key);
      // Only the part after the last dot is kept: "voyageai.error.Timeout" would give "Timeout",
      // and a key without a dot is taken whole because npos + 1 is 0.
      std::string ours = std::string("ravu_inference._providers.") + family + "." +
                         std::string(key.substr(key.rfind('.') + 1));
      table[nb::str(ours.c_str())] = value;
    }
  }
  return table;
}

nb::dict status_table(std::initializer_list<StatusRow> rows, nb::handle start) {
  nb::dict table = start.is_valid() ? copy_table(start) : nb::dict();
  // A row whose status is already in `start` replaces the value but keeps the entry's position.
  for (const StatusRow& row : rows) table[status_key(row.status)] = error_class(row.kind);
  return table;
}

nb::dict copy_table(nb::handle table) {
  nb::dict out;
  if (PyDict_Merge(out.ptr(), table.ptr(), 1) < 0) throw nb::python_error();
  return out;
}

nb::dict merged(nb::handle first, nb::handle second) {
  nb::dict out = copy_table(first);
  if (PyDict_Merge(out.ptr(), second.ptr(), 1) < 0) throw nb::python_error();
  return out;
}

nb::object item(nb::handle mapping, const char* key) {
  // Dict subclasses take this path too, so an overridden `get` or a `__missing__` on them is not
  // called.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), nb::str(key).ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
  }
  return mapping.attr("get")(key);
}

}  // namespace inference::exceptions::strategy
