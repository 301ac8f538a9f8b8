#include "rt/py/annotate.h"

namespace rt::py {

void property_types(ClassBuilder& b,
                    std::initializer_list<std::pair<const char*, const char*>> types) {
  static constinit Once signature{[] { return lookup("inspect.signature"); }};
  for (const auto& [name, type] : types) {
    nb::object getter = b.ns()[name].attr("fget");
    nb::object sig = signature(getter);
    getter.attr("__signature__") = sig.attr("replace")(nb::arg("return_annotation") = nb::str(type));
  }
}

void attribute_types(ClassBuilder& b,
                     std::initializer_list<std::pair<const char*, const char*>> types) {
  nb::dict annotations;
  if (b.ns().contains("__annotations__")) annotations = nb::borrow<nb::dict>(b.ns()["__annotations__"]);
  for (const auto& [name, type] : types) annotations[name] = nb::str(type);
  b.ns()["__annotations__"] = annotations;
}

}  // namespace rt::py
