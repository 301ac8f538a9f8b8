// Hooks a subclass or an instance may replace, read once per call from `self`: when the
// member is still the base's own function, its C++ body runs inline and the call costs
// no Python dispatch per item.
#pragma once

#include "rt/py/object.h"

namespace inference::em_invoker {

// True when `bound`, read from `self`, is the function `fn` bound to `self`.
inline bool is_own(nb::handle bound, nb::handle self, nb::handle fn) {
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn.ptr() &&
         PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// The function `name` in the namespace of the built class `cls`.
inline nb::object own_function(nb::handle cls, const char* name) {
  return nb::borrow(cls.attr("__dict__")[name]);
}

}  // namespace inference::em_invoker
