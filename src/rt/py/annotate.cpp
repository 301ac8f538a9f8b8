#include "rt/py/annotate.h"

#include <string_view>

namespace rt::py {
namespace {

nb::object signature(nb::handle fn) {
  static constinit Once inspect_signature{[] { return lookup("inspect.signature"); }};
  return inspect_signature(fn);
}

// Adds `types` to the `__annotations__` of the namespace `ns`.
void add_annotations(nb::dict ns,
                     std::initializer_list<std::pair<const char*, const char*>> types) {
  nb::dict annotations;
  if (ns.contains("__annotations__")) annotations = nb::borrow<nb::dict>(ns["__annotations__"]);
  for (const auto& [name, type] : types) annotations[name] = nb::str(type);
  ns["__annotations__"] = annotations;
}

}  // namespace

void property_types(ClassBuilder& b,
                    std::initializer_list<std::pair<const char*, const char*>> types) {
  for (const auto& [name, type] : types) {
    nb::object getter = b.ns()[name].attr("fget");
    nb::object sig = signature(getter);
    getter.attr("__signature__") = sig.attr("replace")(nb::arg("return_annotation") = nb::str(type));
  }
}

void signature_types(ClassBuilder& b, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> types) {
  nb::object member = b.ns()[name];
  // A class or static method keeps its function under __func__.
  nb::object fn = nb::hasattr(member, "__func__") ? member.attr("__func__") : member;
  nb::object sig = signature(fn);
  nb::dict params;
  if (PyDict_Update(params.ptr(), sig.attr("parameters").ptr()) < 0) throw nb::python_error();
  nb::object returns = sig.attr("return_annotation");
  for (const auto& [param, type] : types) {
    if (std::string_view(param) == "return") {
      returns = nb::str(type);
    } else if (params.contains(param)) {
      params[param] = params[param].attr("replace")(nb::arg("annotation") = nb::str(type));
    } else {
      PyErr_Format(PyExc_RuntimeError, "%s.%s has no parameter %s", b.name().c_str(), name, param);
      throw nb::python_error();
    }
  }
  fn.attr("__signature__") = sig.attr("replace")(nb::arg("parameters") = params.attr("values")(),
                                                 nb::arg("return_annotation") = returns);
}

void attribute_types(ClassBuilder& b,
                     std::initializer_list<std::pair<const char*, const char*>> types) {
  add_annotations(b.ns(), types);
}

void module_types(nb::module_& m,
                  std::initializer_list<std::pair<const char*, const char*>> types) {
  nb::dict ns = nb::borrow<nb::dict>(nb::handle(PyModule_GetDict(m.ptr())));
  add_annotations(ns, types);
}

}  // namespace rt::py
