// String enumerations (enum.StrEnum) and constant-holder classes built from C++.
#pragma once

#include <initializer_list>
#include <utility>

#include "rt/py/object.h"

namespace rt::enums {

namespace nb = nanobind;
using Members = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// An enum.StrEnum: members compare equal to their values, print as their values, and
// conversion accepts the exact value only.
nb::object make_str_enum(std::string_view name, std::string_view module, std::string_view doc,
                         Members members);

// A plain class whose attributes are text constants, in declaration order.
nb::object make_constants(std::string_view name, std::string_view module, std::string_view doc,
                          Members members);

}  // namespace rt::enums
