// Annotations of class members that nanobind cannot write from the C++ types.
#pragma once

#include <initializer_list>
#include <span>
#include <utility>

#include "rt/py/class_builder.h"

namespace rt::py {

// The types the properties of the class being built return, as annotation text
// ({"text", "str"}, {"tool_calls", "list[ToolCall]"}): the return annotation of each
// getter's signature, which the typing stubs declare.
void property_types(ClassBuilder& b,
                    std::initializer_list<std::pair<const char*, const char*>> types);

// The types of attributes that instances (or the class) of the class being built carry,
// as annotation text: the class's `__annotations__`, as a `name: type` line in a class
// statement would give them.
void attribute_types(ClassBuilder& b,
                     std::initializer_list<std::pair<const char*, const char*>> types);

// The types of the parameters of the method `method` of the class being built, and of
// its result under the key "return", as annotation text: the annotations of its
// signature, which the typing stubs declare. Each name in `types` must be a parameter;
// `shared` holds types that many methods have in common, applied to the parameters (and
// the result) the method has and `types` leaves out.
using TypeTable = std::span<const std::pair<const char*, const char*>>;
void parameter_types(ClassBuilder& b, const char* method, TypeTable types, TypeTable shared = {});
inline void parameter_types(ClassBuilder& b, const char* method,
                            std::initializer_list<std::pair<const char*, const char*>> types,
                            TypeTable shared = {}) {
  parameter_types(b, method, TypeTable(types.begin(), types.size()), shared);
}

// The type of the result of the function `fn`, as annotation text: the return annotation
// of its signature.
void return_type(nb::handle fn, const char* type);

// The types of attributes of the module `m`, as annotation text: the module's
// `__annotations__`, as a `name: type` line at module level would give them.
void attribute_types(nb::module_& m,
                     std::initializer_list<std::pair<const char*, const char*>> types);

// A default value that signatures show as `text` ("<factory>"), for a default that is
// made anew on each call.
nb::object default_text(const char* text);

}  // namespace rt::py
