// Annotations of class members that nanobind cannot write from the C++ types.
#pragma once

#include <initializer_list>
#include <utility>

#include "rt/py/class_builder.h"

namespace rt::py {

using TypeList = std::initializer_list<std::pair<const char*, const char*>>;

// The types the properties of the class being built return, as annotation text
// ({"text", "str"}, {"tool_calls", "list[ToolCall]"}): the return annotation of each
// getter's signature, which the typing stubs declare.
void property_types(ClassBuilder& b, TypeList types);

// The types of attributes that instances (or the class) of the class being built carry,
// as annotation text: the class's `__annotations__`, as a `name: type` line in a class
// statement would give them.
void attribute_types(ClassBuilder& b, TypeList types);

// The annotation text of the parameters of the method `name` of the class being built
// ({"content", "str"}; "return" names the result), which its signature and the typing
// stubs show. Every name of `types` must be a parameter of the method; `shared` holds
// types that several methods share, applied to the parameters the method has (and to its
// result, unless `types` names it).
void method_types(ClassBuilder& b, const char* name, TypeList types, TypeList shared = {});
// The same for a function made by `make_function`.
void function_types(nb::handle fn, TypeList types, TypeList shared = {});

// The types of constants of the module `m`, as annotation text: its `__annotations__`,
// as `NAME: type = ...` lines at the top of a Python module would give them.
void module_types(nb::handle m, TypeList types);

// A default value that signatures show as `text` ("<factory>"), for a default that is
// made anew on each call.
nb::object default_text(const char* text);

}  // namespace rt::py
