/*
 * Turns the accepted ways of naming a transformer into one configuration record, and builds
 * transformer objects from a type and options. config_from normalizes the input, using take_type
 * to split a mapping into its type and the remaining options. build_transformer then finds the
 * class in the family's type map and calls it with those options as keyword arguments. The
 * functions keep no state of their own: what differs between families comes in through
 * TransformerFamily. Mappings from the caller are copied before use, so they are not changed.
 */
#include "inference/transformer_config.h"

#include "rt/py/module_tree.h"

#include <tuple>

#include "inference/companion.h"
#include "inference/schema/values.h"

namespace inference {

using rt::py::is_mapping;
namespace {

using schema::is_instance;

}  // namespace

// Uses the runtime type of the object, so a subclass logs under its own name and not under that of
// its base.
nb::object class_logger(nb::handle transformer) {
  nb::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(transformer.ptr()));
  return nb::borrow(companion_logger(nb::cast<std::string>(cls.attr("__name__"))).object());
}

// {"type": "x", "a": 1} yields "x" and {"a": 1}. The entry is removed from a copy, so the caller
// can use the same configuration again.
std::pair<nb::object, nb::dict> take_type(const TransformerFamily& family, nb::handle config) {
  static constinit rt::py::Once type_key{[] { return nb::str("type"); }};
  PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), config.ptr());
  if (!copy) throw nb::python_error();
  nb::dict mapping = nb::steal<nb::dict>(copy);
  PyObject* type = PyDict_GetItemWithError(mapping.ptr(), type_key.ptr());
  if (!type) {
    if (PyErr_Occurred()) throw nb::python_error();
    rt::py::raise_value_error(std::string("Missing the 'type' key in the ") + family.what +
                              " configuration.");
  }
  // The lookup returned a borrowed reference. It must be owned before the deletion below, which
  // may release the last reference the dict held.
  nb::object value = nb::borrow(type);
  if (PyDict_DelItem(mapping.ptr(), type_key.ptr()) < 0) throw nb::python_error();
  return {std::move(value), std::move(mapping)};
}

// A record comes back as the same object, without going through cls. A type name gives a record
// with empty kwargs, and a mapping is split by take_type.
nb::object config_from(const TransformerFamily& family, nb::handle cls, nb::handle config) {
  // The record class may not exist until its module is built, and the instance check below needs
  // it, so the build has to come first.
  if (!family.record && family.module) rt::py::build_deferred(family.module);
  if (is_instance(config, family.record.get())) return nb::borrow(config);
  nb::object value;
  nb::dict mapping;
  if (PyUnicode_Check(config.ptr())) {
    value = nb::borrow(config);
  } else if (is_mapping(config)) {
    std::tie(value, mapping) = take_type(family, config);
  } else {
    rt::py::raise_type_error(std::string("An ") + family.what +
                             " must be given as a type name, a mapping or " +
                             nb::cast<std::string>(family.record.attr("__name__")) + ", not " +
                             Py_TYPE(config.ptr())->tp_name + ".");
  }
  static constinit rt::py::Once validate_enum{
      [] { return companion("ravu_core.utils.validate_enum"); }};
  // Called for its check alone: the result is ignored, and the value goes into the record as it
  // was given.
  validate_enum(family.types.get(), value);
  return cls(nb::arg("type") = value, nb::arg("kwargs") = mapping);
}

// The handle is borrowed from the type map, so it stays valid as long as the map keeps that entry.
nb::handle transformer_class(const TransformerFamily& family, nb::handle type) {
  PyObject* cls = PyDict_GetItemWithError(family.type_map.ptr(), type.ptr());
  if (!cls && PyErr_Occurred()) {
    // An unhashable type names no transformer either.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
  }
  return cls;
}

std::string type_text(nb::handle type) {
  if (PyUnicode_Check(type.ptr())) return rt::py::quoted(rt::py::str(type));
  return rt::py::repr(type);
}

void raise_invalid_type(const TransformerFamily& family, nb::handle type) {
  std::string valid;
  for (nb::handle key : nb::borrow<nb::dict>(family.type_map.get()).keys()) {
    if (!valid.empty()) valid += ", ";
    valid += type_text(key);
  }
  rt::py::raise_value_error(std::string("Invalid ") + family.what + " type: " + type_text(type) + ". Valid options: {" +
                            valid + "}");
}

nb::object build_transformer(const TransformerFamily& family, nb::handle type,
                             nb::handle kwargs) {
  nb::handle cls = transformer_class(family, type);
  if (!cls.is_valid()) raise_invalid_type(family, type);
  nb::object options;
  if (kwargs.is_valid() && !kwargs.is_none()) {
    // The call below requires a real dict for its keyword arguments, while kwargs may be another
    // kind of mapping.
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kwargs.ptr());
    if (!copy) throw nb::python_error();
    options = nb::steal(copy);
  }
  PyObject* empty = PyTuple_New(0);
  if (!empty) throw nb::python_error();
  // Transformers take their options by keyword alone, hence the empty positional tuple. A null
  // options pointer is the C API's way of passing no keywords.
  PyObject* made = PyObject_Call(cls.ptr(), empty, options.is_valid() ? options.ptr() : nullptr);
  Py_DECREF(empty);
  if (!made) throw nb::python_error();
  return nb::steal(made);
}

}  // namespace inference
