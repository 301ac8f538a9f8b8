#include "rt/py/annotate.h"

#include <cstring>
#include <string>

namespace rt::py {
namespace {

void annotate_namespace(nb::dict ns,
                        std::initializer_list<std::pair<const char*, const char*>> types) {
  nb::dict annotations;
  if (ns.contains("__annotations__")) annotations = nb::borrow<nb::dict>(ns["__annotations__"]);
  for (const auto& [name, type] : types) annotations[name] = nb::str(type);
  ns["__annotations__"] = annotations;
}

}  // namespace

void return_type(nb::handle fn, const char* type) {
  static constinit Once signature{[] { return lookup("inspect.signature"); }};
  fn.attr("__signature__") =
      signature(fn).attr("replace")(nb::arg("return_annotation") = nb::str(type));
}

void property_types(ClassBuilder& b,
                    std::initializer_list<std::pair<const char*, const char*>> types) {
  for (const auto& [name, type] : types) return_type(b.ns()[name].attr("fget"), type);
}

void parameter_types(ClassBuilder& b, const char* method, TypeTable types, TypeTable shared) {
  static constinit Once signature{[] { return lookup("inspect.signature"); }};
  nb::object member = b.ns()[method];
  // classmethod and staticmethod objects keep the function they wrap as __func__.
  nb::object fn = nb::hasattr(member, "__func__") ? member.attr("__func__") : member;
  nb::object sig = signature(fn);
  nb::dict params = nb::borrow<nb::dict>(
      nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(sig.attr("parameters")));
  nb::object returns = sig.attr("return_annotation");
  // Annotates `name`; false when it is neither a parameter nor "return".
  auto annotate = [&](const char* name, const char* type) {
    if (std::strcmp(name, "return") == 0) {
      returns = nb::str(type);
    } else if (params.contains(name)) {
      params[name] = params[name].attr("replace")(nb::arg("annotation") = nb::str(type));
    } else {
      return false;
    }
    return true;
  };
  for (const auto& [name, type] : types)
    if (!annotate(name, type))
      raise_value_error(b.qualname(method) + " has no parameter `" + name + "` to annotate.");
  for (const auto& [name, type] : shared) {
    bool own = false;
    for (const auto& t : types) own = own || std::strcmp(t.first, name) == 0;
    if (!own) annotate(name, type);
  }
  fn.attr("__signature__") = sig.attr("replace")(nb::arg("parameters") = params.attr("values")(),
                                                 nb::arg("return_annotation") = returns);
}

void attribute_types(ClassBuilder& b,
                     std::initializer_list<std::pair<const char*, const char*>> types) {
  annotate_namespace(b.ns(), types);
}

void attribute_types(nb::module_& m,
                     std::initializer_list<std::pair<const char*, const char*>> types) {
  annotate_namespace(nb::borrow<nb::dict>(m.attr("__dict__")), types);
}

}  // namespace rt::py
