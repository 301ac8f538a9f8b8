// What the decision-model invoker modules share: the base class, its module and the
// metadata keys its span reads.
#pragma once

#include <initializer_list>

#include "inference/client_management/support.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"

namespace inference::dm_invoker {

constexpr const char* kModule = "ravu_inference.dm_invoker.dm_invoker";
constexpr const char* kProviderKey = "provider";
constexpr const char* kIsByokKey = "is_byok";

// BaseDMInvoker, once built.
nb::handle base_dm_invoker_class();

// Makes `b` a provider class: BaseDMInvoker then PersistentClientMixin as its bases, and
// `reserved`, the request fields the provider writes itself, refused as request options.
void provider_bases(rt::py::ClassBuilder& b, std::initializer_list<const char*> reserved);

using rt::py::get;

// Annotates the members of BaseDMInvoker and those of a provider class being built that
// it defines: the constructor's parameters (`init`, then those every invoker takes) and
// the hooks'.
void annotate_members(rt::py::ClassBuilder& b, rt::py::TypeList init = {});

// A list, a tuple or another Sequence, but not a text or bytes: a sequence of decision values.
bool is_sequence(nb::handle value);

// None, a boolean, a number or a text: a decision value that holds nothing further.
inline bool is_scalar(nb::handle value) {
  PyObject* v = value.ptr();
  return v == Py_None || PyUnicode_CheckExact(v) || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v);
}

}  // namespace inference::dm_invoker
