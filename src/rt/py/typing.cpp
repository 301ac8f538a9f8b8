/*
 * Builds type expressions at run time by subscripting the objects of `typing`, `builtins` and
 * `collections.abc`, as square brackets do in Python source. Several arguments travel as one
 * tuple, so the helpers that take a list first pack it in order.
 */
#include "rt/py/typing.h"

namespace rt::py::typing {
namespace {

nb::handle typing_module() {
  static constinit rt::py::Once m{[] { return import("typing"); }};
  return *m;
}

nb::object subscript(const char* generic, nb::handle args) {
  return typing_module().attr(generic)[args];
}

// A tuple as the key is what `X[a, b]` passes, so {int, str} gives Union[int, str].
nb::tuple tuple_from(std::initializer_list<nb::handle> items) {
  nb::list l;
  for (auto h : items) l.append(h);
  return nb::tuple(l);
}

}  // namespace

nb::object any() { return typing_module().attr("Any"); }
nb::object optional(nb::handle t) { return subscript("Optional", t); }
nb::object list_of(nb::handle t) { return builtin("list")[t]; }
nb::object set_of(nb::handle t) { return builtin("set")[t]; }
nb::object dict_of(nb::handle k, nb::handle v) { return builtin("dict")[nb::make_tuple(k, v)]; }
nb::object tuple_of(std::initializer_list<nb::handle> items) {
  return builtin("tuple")[tuple_from(items)];
}
nb::object union_of(std::initializer_list<nb::handle> items) {
  return subscript("Union", tuple_from(items));
}
nb::object literal(std::initializer_list<nb::handle> values) {
  return subscript("Literal", tuple_from(values));
}
// The type goes first because Annotated reads its first argument as the type and the rest as
// metadata.
nb::object annotated(nb::handle t, std::initializer_list<nb::handle> metadata) {
  nb::list l;
  l.append(t);
  for (auto h : metadata) l.append(h);
  return subscript("Annotated", nb::tuple(l));
}
nb::object builtin(const char* name) { return import("builtins").attr(name); }
nb::object sequence_of(nb::handle t) { return import("collections.abc").attr("Sequence")[t]; }
nb::object type_of(nb::handle t) { return builtin("type")[t]; }

nb::object type_alias(const char* name, nb::handle value, const char* module) {
  static constinit rt::py::Once cls{[] {
    nb::object t = import("typing");
    return nb::object(nb::hasattr(t, "TypeAliasType")
                          ? t.attr("TypeAliasType")
                          : import("typing_extensions").attr("TypeAliasType"));
  }};
  // Failing to set `__module__` is not fatal: the error is dropped and the alias is returned with
  // the module it was created with.
  nb::object alias = cls(name, value);
  // The constructor takes the module from the calling Python frame, which C++ lacks.
  if (PyObject_SetAttrString(alias.ptr(), "__module__", nb::str(module).ptr()) < 0) PyErr_Clear();
  return alias;
}

// Only the name is stored, so the target may be defined later; `module` tells typing in which
// namespace to look it up.
nb::object forward_ref(const char* name, const char* module) {
  return typing_module().attr("ForwardRef")(name, nb::arg("module") = module);
}

}  // namespace rt::py::typing
