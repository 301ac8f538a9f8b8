/*
 * Writes annotation text where Python introspection looks for it: `__signature__` on functions and
 * property getters, `__annotations__` on classes and modules. The class helpers work on the
 * builder's namespace, so a property or method must already be in it when its types are given.
 * Signatures are immutable, so each change makes a copy with `replace` and stores that on the
 * function.
 */
#include "rt/py/annotate.h"

#include <string>
#include <string_view>

namespace rt::py {

void property_types(ClassBuilder& b, TypeList types) {
  static constinit Once signature{[] { return lookup("inspect.signature"); }};
  for (const auto& [name, type] : types) {
    nb::object getter = b.ns()[name].attr("fget");
    nb::object sig = signature(getter);
    getter.attr("__signature__") = sig.attr("replace")(nb::arg("return_annotation") = nb::str(type));
  }
}

void attribute_types(ClassBuilder& b, TypeList types) {
  nb::dict annotations;
  // Starts from the dict already there, so types given over several calls add up and a repeated
  // name takes the latest text.
  if (b.ns().contains("__annotations__")) annotations = nb::borrow<nb::dict>(b.ns()["__annotations__"]);
  for (const auto& [name, type] : types) annotations[name] = nb::str(type);
  b.ns()["__annotations__"] = annotations;
}

void module_types(nb::handle m, TypeList types) {
  nb::object annotations = nb::getattr(m, "__annotations__", nb::none());
  if (!PyDict_Check(annotations.ptr())) {
    annotations = nb::dict();
    m.attr("__annotations__") = annotations;
  }
  for (const auto& [name, type] : types) annotations[name] = nb::str(type);
}

void method_types(ClassBuilder& b, const char* name, TypeList types, TypeList shared) {
  nb::object member = b.ns()[name];
  // classmethod and staticmethod objects carry the function they wrap.
  function_types(nb::hasattr(member, "__func__") ? nb::object(member.attr("__func__")) : member,
                 types, shared);
}

void function_types(nb::handle fn, TypeList types, TypeList shared) {
  static constinit Once signature{[] { return lookup("inspect.signature"); }};
  nb::object sig = signature(fn);
  auto type_of = [](TypeList list, std::string_view param) -> const char* {
    for (const auto& [n, type] : list)
      if (param == n) return type;
    return nullptr;
  };
  size_t found = 0;
  nb::list params;
  for (nb::handle p : sig.attr("parameters").attr("values")()) {
    std::string param = nb::cast<std::string>(p.attr("name"));
    const char* type = type_of(types, param);
    // Counts matches in `types` only; a name in `shared` that fits nothing is passed over
    // silently.
    found += type != nullptr;
    if (!type) type = type_of(shared, param);
    params.append(type ? p.attr("replace")(nb::arg("annotation") = nb::str(type)) : nb::borrow(p));
  }
  nb::object returns = sig.attr("return_annotation");
  const char* result = type_of(types, "return");
  found += result != nullptr;
  if (!result) result = type_of(shared, "return");
  // The text "None" becomes the None object, which is what `-> None` evaluates to.
  if (result)
    returns = std::string_view(result) == "None" ? nb::none() : nb::object(nb::str(result));
  // For f(a), types for "a" and "return" give 2 of 2. A misspelt or repeated name leaves the count
  // short, and this raises before the function is changed.
  if (found != types.size())
    raise_type_error(nb::cast<std::string>(nb::str(fn.attr("__qualname__"))) +
                     ": a parameter named in its types is not a parameter");
  fn.attr("__signature__") =
      sig.attr("replace")(nb::arg("parameters") = params, nb::arg("return_annotation") = returns);
}

}  // namespace rt::py
