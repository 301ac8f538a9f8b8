// The Python surface of rt/json: a private module with `loads`, `dumps`, `parse` and
// the WireObject type.
#pragma once

#include <string_view>

#include "rt/py/object.h"

namespace rt::json {

// Creates the private module `dotted` (e.g. "ravu_inference._json").
nb::module_ define_module(std::string_view dotted);

}  // namespace rt::json
