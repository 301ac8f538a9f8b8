// Checking a call against a signature, in the interpreter's own words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rt/py/object.h"

namespace rt::py {

// One parameter of a signature, its kind numbered as inspect.Parameter's.
struct Parameter {
  enum Kind : uint8_t { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
  std::string_view name;
  Kind kind;
  bool has_default;
};

// What a Python function of parameters `params`, named `qualname`, says of a call with
// `nargs` positional arguments and the keywords `keywords`, in the interpreter's words
// and in the order it checks them (keywords, then the positional count, then what is
// missing). `message` is empty when the call fits; `unexpected` is the keyword no
// parameter takes and `missing` the first keyword-only parameter left out, when that is
// what is wrong.
struct Misfit {
  std::string message;
  std::string unexpected;
  std::string missing;
};
Misfit misfit(std::span<const Parameter> params, std::string_view qualname, size_t nargs,
              std::span<const std::string_view> keywords);

// Raises the interpreter's own TypeError when `args` (a tuple) and `kwargs` (a dict) do
// not fit `signature` (an inspect.Signature), as a Python function of that signature
// named `qualname` would word it.
void check_call(nb::handle signature, std::string_view qualname, nb::handle args, nb::handle kwargs);

}  // namespace rt::py
