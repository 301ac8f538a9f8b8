// What the error strategies share: the base class, the default status table and the
// readers every strategy uses.
#pragma once

#include "rt/py/annotate.h"
#include "rt/py/object.h"

namespace inference::exceptions::strategy {

nb::handle base_strategy();       // BaseExtractionStrategy
nb::handle default_status_map();  // HTTP_STATUS_TO_EXCEPTION_MAP
nb::handle common_strategy();     // CommonExtractionStrategy

// Annotates the members of BaseExtractionStrategy and those of a strategy class being
// built that it defines.
void annotate_members(rt::py::ClassBuilder& b);

// "module.ClassName" of the exception's own class.
nb::object exception_name(nb::handle error);

// str(value): the host's text form, a plain str also for str subclasses.
nb::object as_text(nb::handle value);

// getattr(obj, name, fallback), None by default; only AttributeError is caught.
nb::object read_attr(nb::handle obj, const char* name, nb::handle fallback = nb::handle());

}  // namespace inference::exceptions::strategy
