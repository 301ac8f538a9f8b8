// Python-level functions implemented in C++.
//
// nanobind's own function objects neither carry a __dict__ nor a signature that
// `inspect` can read, and they do not bind as methods unless declared so. Library
// classes need all three: pydantic inspects validator signatures, `abc` marks
// abstract methods through an attribute, and methods must bind to Python subclasses.
// A `Function` wraps any callable and behaves like a plain Python function.
#pragma once

#include <initializer_list>
#include <string_view>

#include "rt/py/object.h"

namespace rt::py {

struct FunctionSpec {
  std::string_view name;
  std::string_view qualname;  // defaults to name
  std::string_view module;
  const char* doc = nullptr;
  nb::handle signature;  // an inspect.Signature, or invalid for none
};

// Wraps `impl` (called with the same positional and keyword arguments) as a
// function that binds as a method when stored on a class. Without an explicit
// signature, `__signature__` is read from a nanobind `impl` when first asked for:
// names, kinds and defaults of its first overload, no annotations.
nb::object make_function(nb::object impl, const FunctionSpec& spec);

// An inspect.Signature from parameter names. "*args" and "**kwargs" give the variadic
// kinds; "name=" gives a keyword parameter with default None; a bare "*" makes the
// following parameters keyword-only.
nb::object make_signature(std::initializer_list<std::string_view> params);

// The type of every Function.
nb::handle function_type_object();

// Marks `fn` (a Function, or any object with a __dict__) as a coroutine function, so
// inspect.iscoroutinefunction and asyncio.iscoroutinefunction report it as one: on 3.12+
// through inspect.markcoroutinefunction; on 3.11 through a code object flagged
// CO_COROUTINE, which inspect reads from function-like objects. Imports no asyncio.
void mark_coroutine_function(nb::handle fn);

// inspect.iscoroutinefunction, or the older asyncio marker (asyncio.iscoroutinefunction),
// without importing asyncio.
bool is_coroutine_function(nb::handle fn);

// `first` and then `second` (a mapping) as one new set of keyword arguments; a name of
// `second` already in `first` is the interpreter's TypeError for a repeated keyword
// argument of `callee`.
nb::dict join_kwargs(nb::handle first, nb::handle second, std::string_view callee);

}  // namespace rt::py
