// Internals shared by the translation units of ravu_inference.em_invoker.em_invoker.
//
// BaseEMInvoker is an ordinary Python class; its members are C++ functions that reach
// the invoker's hooks, fields and capability tables through attribute lookup on `self`,
// so Python subclasses, mixins and per-instance replacements all take part.
#pragma once

#include "inference/client_management/support.h"
#include "inference/invoker_support.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"

namespace inference::em_invoker {

constexpr const char* kModule = "ravu_inference.em_invoker.em_invoker";

using client_management::interned;
using client_management::raise_instance;
using client_management::truthy;
using invoker::class_name;
using invoker::is_instance;
using invoker::is_mapping;

// Members of BaseEMInvoker, added by the unit that implements them.
void add_construction_members(rt::py::ClassBuilder& b);
void add_content_members(rt::py::ClassBuilder& b);
void add_pipeline_members(rt::py::ClassBuilder& b);
// Runs once the class is built: keeps its own functions of the per-item hooks.
void keep_content_functions(nb::handle cls);

// Annotates the members of BaseEMInvoker and those of an invoker class being built that
// it defines: the constructor's parameters (`init`, then those every invoker takes) and
// the hooks'.
void annotate_members(rt::py::ClassBuilder& b, rt::py::TypeList init = {});

// The class, once built.
nb::handle base_invoker_class();

}  // namespace inference::em_invoker
