// Small checks both OpenAI wire formats make while turning message contents into parts.
#pragma once

#include <string>

#include "rt/py/object.h"

namespace inference::lm_invoker {

// `isinstance(obj, cls)`.
inline bool is_a(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The part of a content's MIME type before its single "/".
inline std::string mime_major_type(nb::handle content) {
  nb::object mime = content.attr("mime_type");
  std::string m = mime.is_none() ? std::string() : rt::py::str(mime);
  auto slash = m.find('/');
  if (slash == std::string::npos || m.find('/', slash + 1) != std::string::npos)
    rt::py::raise_value_error("Invalid MIME type " + rt::py::quoted(m) +
                              ": expected the form 'type/subtype'.");
  return m.substr(0, slash);
}

}  // namespace inference::lm_invoker
