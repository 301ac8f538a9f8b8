// What the fallback cascades of request processors and LM components share: which
// failures move on to the next attempt, how a failed model is named, the trace
// attributes stamped with a component name, and the types of the constructors from a
// request processor.
#pragma once

#include <string>

#include "rt/py/class_builder.h"

namespace inference::request_processor {

// An invoker error (any BaseInvokerError) or the standard time-out: the next attempt
// runs. Anything else ends the cascade.
bool moves_on(nb::python_error& e);

// The invoker's log-safe model id in its quoted form: 'openai/gpt-5'.
std::string model_label(nb::handle invoker);

// A copy of `trace_attributes` (a new map when none or empty) holding `component_name`
// under the component-name span attribute; the caller's map is never changed.
nb::object stamped(nb::handle trace_attributes, nb::handle component_name);

// copy.copy(obj)
nb::object shallow_copy(nb::handle obj);

// The logger named `name` from the companion's logger manager.
nb::object named_logger(nb::handle name);

// Annotates the class methods `from_lm_components` and `from_lm_request_processor` of the
// class being built, which make a component from a request processor or its parts.
void processor_constructor_types(rt::py::ClassBuilder& b);

}  // namespace inference::request_processor
