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

// The annotations of the method `name` of the class being built, as annotation text by
// parameter name, "return" for its result ({"retry_config", "RetryConfig | None"},
// {"return", "None"}): for a signature whose defaults nanobind already states, where a
// full nb::sig would have to spell them again. Parameters left out stay unannotated.
void signature_types(ClassBuilder& b, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> types);

// The types of attributes that instances (or the class) of the class being built carry,
// as annotation text: the class's `__annotations__`, as a `name: type` line in a class
// statement would give them.
void attribute_types(ClassBuilder& b,
                     std::initializer_list<std::pair<const char*, const char*>> types);

// The types of module constants, as annotation text ({"PLAY_CMD", "list[str]"}): the
// module's `__annotations__`, as `NAME: type = value` at module level would give them.
void module_types(nb::module_& m,
                  std::initializer_list<std::pair<const char*, const char*>> types);

// A default value that signatures show as `text` ("<factory>"), for a default that is
// made anew on each call.
nb::object default_text(const char* text);

}  // namespace rt::py
