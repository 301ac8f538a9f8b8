// Annotations of class members that nanobind cannot write from the C++ types.
#pragma once

#include <initializer_list>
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

// A default value that signatures show as `text` ("<factory>"), for a default that is
// made anew on each call.
nb::object default_text(const char* text);

}  // namespace rt::py
