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
nb::object sequence_of(nb::handle t);                    // collections.abc.Sequence[T]
nb::object type_of(nb::handle t);                        // type[T]

// A named alias (typing.TypeAliasType, from typing_extensions before 3.12) of `module`.
nb::object type_alias(const char* name, nb::handle value, const char* module);
// A reference to `name` of `module`, resolved when first used: how an alias's value
// names the alias itself.
nb::object forward_ref(const char* name, const char* module);

}  // namespace rt::py::typing
