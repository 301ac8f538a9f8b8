/*
 * Builds Python classes from C++ name and value pairs: real enums through a cached `enum.StrEnum`,
 * plain constant holders through ClassBuilder.
 */
#include "rt/enums/str_enum.h"

#include "rt/py/class_builder.h"

namespace rt::enums {

nb::object make_str_enum(std::string_view name, std::string_view module, std::string_view doc,
                         Members members) {
  static constinit rt::py::Once str_enum{[] { return py::lookup("enum.StrEnum"); }};
  // A list of pairs keeps declaration order; a value given twice makes the later name an alias of
  // the first member.
  nb::list pairs;
  for (auto& [member, value] : members)
    pairs.append(nb::make_tuple(nb::str(member.data(), member.size()),
                                nb::str(value.data(), value.size())));
  nb::str n(name.data(), name.size());
  // `module` is passed explicitly because enum would otherwise infer it from the calling Python
  // frame, which is not this code.
  nb::object cls = str_enum(n, pairs, nb::arg("module") = nb::str(module.data(), module.size()),
                            nb::arg("qualname") = n);
  cls.attr("__doc__") = nb::str(doc.data(), doc.size());
  return cls;
}

nb::object make_constants(std::string_view name, std::string_view module, std::string_view doc,
                          Members members) {
  py::ClassBuilder b(name, module);
  b.doc(doc);
  for (auto& [member, value] : members)
    b.attr(std::string(member).c_str(), nb::str(value.data(), value.size()));
  return b.build();
}

}  // namespace rt::enums
