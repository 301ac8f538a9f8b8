// Module initialisers of ravu_inference.prompt_builder, called in this order by its
// package, and the helpers its modules share.
#pragma once

#include "rt/py/object.h"

namespace inference::prompt_builder {

namespace format_strategy {
void init_package();  // the package, then its modules in this order
void init_format_strategy();
void init_jinja_format_strategy();
void init_string_format_strategy();
}  // namespace format_strategy

void init_prompt_builder();

using rt::py::truthy;

// type(value).__name__
std::string class_name_of(nb::handle value);

// Raises ValueError(prefix + str(error)) from the caught error `e`, unless it is outside
// the Exception family (an interruption), which passes unchanged.
[[noreturn]] void raise_value_error_from(nb::python_error& e, std::string_view prefix);

}  // namespace inference::prompt_builder
