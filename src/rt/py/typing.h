// Type expressions for record fields and signatures, built from `typing`.
#pragma once

#include <initializer_list>

#include "rt/py/object.h"

namespace rt::py::typing {

nb::object any();
nb::object optional(nb::handle t);                       // T | None
nb::object list_of(nb::handle t);                        // list[T]
nb::object set_of(nb::handle t);                         // set[T]
nb::object dict_of(nb::handle k, nb::handle v);          // dict[K, V]
nb::object tuple_of(std::initializer_list<nb::handle> items);
nb::object union_of(std::initializer_list<nb::handle> items);
nb::object literal(std::initializer_list<nb::handle> values);
nb::object annotated(nb::handle t, std::initializer_list<nb::handle> metadata);
nb::object builtin(const char* name);                    // str, int, float, bool, bytes ...

}  // namespace rt::py::typing
