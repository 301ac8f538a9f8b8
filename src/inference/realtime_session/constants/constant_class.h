// Constant-holder classes: plain classes whose attributes are read as constants.
#pragma once

#include <initializer_list>
#include <utility>

#include "rt/py/class_builder.h"

namespace inference::realtime_session {

inline nb::object constant_class(const char* name, const char* module, const char* doc,
                                 std::initializer_list<std::pair<const char*, nb::object>> members) {
  rt::py::ClassBuilder b(name, module);
  b.doc(doc);
  for (const auto& [member, value] : members) b.attr(member, value);
  return b.build();
}

}  // namespace inference::realtime_session
