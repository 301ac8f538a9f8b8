// What the components built around one invoker share: their name on traces, the trace
// attributes of each call, and building the invoker from a model id.
#pragma once

#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"

namespace inference::component {

// A new map holding the entries of `trace_attributes` (none: an empty one) and the name
// `self._get_trace_component_name()` gives under the component-name span attribute.
nb::object call_trace_attributes(nb::handle self, nb::handle trace_attributes);

// `__init__(<slot>)`, which keeps the invoker in the attribute `slot` and does nothing
// else, and the class method `from_config(model_id, credentials, config, **kwargs)`, which
// builds the invoker with the factory `factory` of the module `factory_module` and calls
// the class with it under `slot` and the further keyword arguments. `invoker_type` and
// `credentials_type` are the annotations of the invoker and of the factory's credentials.
void add_construction(rt::py::ClassBuilder& b, const char* slot, const char* factory_module,
                      const char* factory, const char* invoker_type, const char* credentials_type);

// Annotates the method `name` of an LM component, which takes `_invoke_lm`'s call
// parameters (those it has) and gives an LMOutput, with `own` for its other parameters.
void lm_call_types(rt::py::ClassBuilder& b, const char* name, rt::py::TypeList own);

// `_get_trace_component_name`: the name on the component's traces, the bare name of its
// concrete class.
void add_trace_name(rt::py::ClassBuilder& b);

}  // namespace inference::component
