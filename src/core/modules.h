// Module initialisers of the ravu_core package, called in dependency order.
#pragma once

#include <nanobind/nanobind.h>

namespace core {

namespace nb = nanobind;

void init_utils(nb::module_& root);

}  // namespace core
