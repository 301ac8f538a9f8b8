// Annotations of class members that nanobind cannot write from the C++ types.
#pragma once

#include <cstddef>
#include <concepts>
#include <initializer_list>
#include <ranges>
#include <utility>

#include "rt/py/class_builder.h"

namespace rt::py {

// A name and its type as annotation text ({"retry_config", "RetryConfig | None"}).
using Annotation = std::pair<const char*, const char*>;

// A view of annotations, for the length of a call: a braced list at the call, or a table
// kept elsewhere.
class TypeList {
 public:
  TypeList() = default;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  // A braced list lives until the end of the call that takes the view: long enough.
  TypeList(std::initializer_list<Annotation> list) : data_(list.begin()), size_(list.size()) {}
#pragma GCC diagnostic pop
  template <typename Table>
    requires std::ranges::contiguous_range<const Table&> &&
             std::same_as<std::ranges::range_value_t<Table>, Annotation>
  TypeList(const Table& table) : data_(std::ranges::data(table)), size_(std::ranges::size(table)) {}

  const Annotation* begin() const { return data_; }
  const Annotation* end() const { return data_ + size_; }
  size_t size() const { return size_; }

 private:
  const Annotation* data_ = nullptr;
  size_t size_ = 0;
};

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
// stubs show, for a signature whose names and defaults nanobind already states. Every
// name of `types` must be a parameter of the method; `shared` holds types that several
// methods share, applied to the parameters the method has (and to its result, unless
// `types` names it).
void method_types(ClassBuilder& b, const char* name, TypeList types, TypeList shared = {});
// The same for a function (one made by `make_function`, a property's getter).
void function_types(nb::handle fn, TypeList types, TypeList shared = {});
// The type of the result of the function `fn`.
inline void return_type(nb::handle fn, const char* type) { function_types(fn, {{"return", type}}); }

// The types of constants of the module `m`, as annotation text: its `__annotations__`,
// as `NAME: type = ...` lines at the top of a Python module would give them.
void module_types(nb::handle m, TypeList types);

// A default value that signatures show as `text` ("<factory>"), for a default that is
// made anew on each call.
nb::object default_text(const char* text);

}  // namespace rt::py
