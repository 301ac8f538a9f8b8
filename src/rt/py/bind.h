// Binding a call's arguments to the parameters a table declares, as the interpreter binds
// those of a Python function: a function implemented in C++ over (*args, **kwargs) says
// what it takes and refuses, in the interpreter's own words, a call that does not fit.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "rt/py/object.h"

namespace rt::py {

using Names = std::span<const char* const>;
inline Names names(std::initializer_list<const char*> list) { return {list.begin(), list.size()}; }

// The parameters of `def qualname(self, p1, p2=None, *, k1, k2=None, **kwargs)`.
struct Parameters {
  std::string_view qualname;
  Names positional = {};           // positional or by keyword, in order
  size_t required_positional = 0;  // the first ones, without a default
  std::span<const Names> keyword_only = {};
  std::span<const Names> required = {};  // keyword-only ones without a default
  bool any_keyword = false;              // takes any other keyword (**kwargs)
  bool receiver = true;                  // a method: its receiver counts as `self` does
  // Raise in place of the interpreter's TypeError: for a keyword no parameter takes, and
  // for a keyword-only parameter without a default that the call leaves out (the first).
  void (*unexpected)(std::string_view qualname, nb::handle key) = nullptr;
  void (*missing)(std::string_view qualname, std::string_view name) = nullptr;
};

// Binds a call: the values of the positional parameters, in order (invalid where none
// was given), from `args` or, by name, taken out of `kwargs`, which keeps the keyword-only
// arguments in the caller's order. A call that does not fit raises the TypeError a Python
// function of these parameters would, and leaves `kwargs` as it was.
std::vector<nb::object> bind(const Parameters& p, nb::handle args, nb::dict& kwargs);

// The values `kwargs` gives the keyword parameters `names`, in their order (invalid where
// it gives none), found in one pass over it, with no key made for a name.
std::vector<nb::object> keyword_values(nb::handle kwargs, Names names);

// The interpreter's TypeError for the keyword argument `key` given twice to `callee`, as
// in `callee(**a, **b)`.
[[noreturn]] void raise_repeated_keyword(std::string_view callee, nb::handle key);

}  // namespace rt::py
