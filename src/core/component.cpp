// ravu_core.component: the component base and the marker of its entry method.
#include <string>

#include "core/awaitable.h"
#include "core/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace core {
namespace {

constexpr const char* kModule = "ravu_core.component";
constexpr const char* kMarker = "__ravu_main__";

rt::py::Immortal component_class;

// main(func): marks the entry method of a component.
nb::object main_marker(nb::object func) {
  nb::setattr(func, kMarker, nb::bool_(true));
  return func;
}

bool is_marked(nb::handle value) {
  nb::object target = nb::borrow(value);
  if (nb::hasattr(target, "__func__")) target = target.attr("__func__");
  return nb::cast<bool>(nb::bool_(nb::getattr(target, kMarker, nb::bool_(false))));
}

// Finds the entry method when a subclass is defined: the class's own marked method, else
// the one it inherits. Two marked methods in one class are an error.
void component_init_subclass(nb::handle cls, nb::kwargs kwargs) {
  rt::py::super(*component_class, cls).attr("__init_subclass__")(**kwargs);
  nb::object found = nb::none();
  for (auto [name, value] : nb::borrow<nb::dict>(cls.attr("__dict__").attr("copy")())) {
    if (!is_marked(value)) continue;
    if (!found.is_none())
      rt::py::raise_type_error(nb::cast<std::string>(cls.attr("__name__")) +
                               " marks more than one method with @main: " +
                               rt::py::repr(found) + " and " + rt::py::repr(name) + ".");
    found = nb::borrow(name);
  }
  if (!found.is_none()) nb::setattr(cls, "_main_method", found);
}

rt::coro::Task<nb::object> run(nb::object self, nb::kwargs kwargs) {
  nb::object name = nb::handle(self.type()).attr("_main_method");
  if (name.is_none())
    throw nb::type_error((nb::cast<std::string>(nb::type_name(self.type())) +
                          " has no method marked with @main.").c_str());
  co_return co_await resolve(nb::getattr(self, name)(**kwargs));
}

// The instance logger: the logger manager's logger named after the component's class.
nb::object component_logger(nb::handle self) {
  static constinit rt::py::Once manager{
      [] { return rt::py::lookup("ravu_core.utils.logger_manager.LoggerManager"); }};
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  return manager().attr("get_logger")(cls.attr("__name__"));
}

}  // namespace

void init_component() {
  nb::module_ m = rt::py::define_module(kModule, "The component base.");
  m.def("main", &main_marker, nb::arg("func"),
        nb::sig("def main(func: Callable[..., Any]) -> Callable[..., Any]"), "Marks the entry method of a `Component`.");
  rt::py::ClassBuilder b("Component", kModule);
  b.doc("Base of pipeline components: `run(**kwargs)` awaits the method marked with `main`.");
  b.attr("_main_method", nb::none());
  b.classmethod("__init_subclass__", &component_init_subclass, nb::arg("cls"), nb::arg("kwargs"));
  b.method("run", rt::coro::async_fn(b.qualname("run"), &run), nb::arg("self"),
           nb::arg("kwargs"), nb::sig("def run(self, **kwargs: Any) -> Any"), "Awaits the entry method with the keyword arguments.");
  // A cached, non-data descriptor: subclasses and instances may still assign their own.
  static constinit rt::py::Once cached_property{
      [] { return rt::py::lookup("functools.cached_property"); }};
  b.attr("_logger", cached_property(nb::cpp_function(&component_logger, nb::arg("self"))));
  component_class = b.build();
  m.attr("Component") = *component_class;
  rt::py::set_all(m, {"Component", "main"});
}

}  // namespace core
