// What the decision-model records share: the depth bound of their JSON-like values.
#pragma once

#include "rt/py/object.h"

namespace inference::schema {

// How deep mappings and sequences may nest inside one decision-model value.
inline constexpr int kMaxDMValueDepth = 100;

// A before-validator: returns `value` unchanged, or raises ValueError when its mappings
// and sequences nest deeper than kMaxDMValueDepth (a value that holds itself does).
nb::object check_dm_value_depth(nb::handle cls, nb::handle value);

}  // namespace inference::schema
