#include "rt/py/typing.h"

namespace rt::py::typing {
namespace {

nb::handle typing_module() {
  static Immortal m = import("typing");
  return *m;
}

nb::object subscript(const char* generic, nb::handle args) {
  return typing_module().attr(generic)[args];
}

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
nb::object annotated(nb::handle t, std::initializer_list<nb::handle> metadata) {
  nb::list l;
  l.append(t);
  for (auto h : metadata) l.append(h);
  return subscript("Annotated", nb::tuple(l));
}
nb::object builtin(const char* name) { return import("builtins").attr(name); }

}  // namespace rt::py::typing
