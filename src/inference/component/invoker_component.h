// What the components built around one invoker share: their name on traces, the trace
// attributes of each call, and building the invoker from a model id.
#pragma once

#include "rt/py/object.h"

namespace inference::component {

// The bare name of the concrete class of `self`.
nb::object trace_component_name(nb::handle self);

// A new map holding the entries of `trace_attributes` (none: an empty one) and the name
// `self._get_trace_component_name()` gives under the component-name span attribute.
nb::object call_trace_attributes(nb::handle self, nb::handle trace_attributes);

// cls(<invoker_key>=factory(model_id=..., credentials=..., config=...), **kwargs): the
// component of class `cls` on an invoker built by the factory at `factory_path`.
nb::object from_factory(nb::handle cls, const char* factory_path, const char* invoker_key,
                        nb::handle model_id, nb::handle credentials, nb::handle config,
                        nb::handle kwargs);

}  // namespace inference::component
