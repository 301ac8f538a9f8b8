/*
 * Supplies the methods that components built around one invoker share, adding them to a class
 * builder before the class is built. `from_config` makes an invoker with a factory and passes it
 * to the constructor, which stores it. Later calls get their trace attributes from
 * call_trace_attributes(), which relies on the method that add_trace_name() adds.
 */
#include "inference/component/invoker_component.h"

#include <string>

#include "inference/request_processor/cascade.h"
#include "rt/py/annotate.h"
#include "rt/py/function.h"

namespace inference::component {

nb::object call_trace_attributes(nb::handle self, nb::handle trace_attributes) {
  // Looked up on the instance, so a subclass can override the name.
  nb::object name = self.attr("_get_trace_component_name")();
  return request_processor::stamped(trace_attributes, name);
}

namespace {

nb::object trace_component_name(nb::handle self) {
  // Uses the concrete type: an instance of a subclass Foo is named "Foo", not after the template
  // class.
  return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
}

nb::object from_factory(nb::handle cls, const char* factory_path, const char* slot,
                        nb::handle model_id, nb::handle credentials, nb::handle config,
                        nb::handle kwargs) {
  nb::object factory = rt::py::lookup(factory_path);
  nb::object invoker = factory(nb::arg("model_id") = model_id,
                               nb::arg("credentials") = credentials, nb::arg("config") = config);
  // With slot "dm_invoker" and a further keyword x=1, the class is called as
  // cls(dm_invoker=invoker, x=1).
  nb::dict own;
  own[slot] = invoker;
  nb::dict arguments = rt::py::join_kwargs(own, kwargs, rt::py::str(cls.attr("__qualname__")));
  // Calls the class that `from_config` was invoked on, so a subclass yields its own instances. The
  // result is a new reference, or null with a Python error pending.
  PyObject* component = PyObject_Call(cls.ptr(), nb::tuple().ptr(), arguments.ptr());
  if (!component) throw nb::python_error();
  return nb::steal(component);
}

}  // namespace

void add_construction(rt::py::ClassBuilder& b, const char* slot, const char* factory_module,
                      const char* factory, const char* invoker_type, const char* credentials_type) {
  std::string init_doc = "Keeps `";
  init_doc.append(slot).append("` for every call of the component.");
  // The lambda keeps the pointer and not a copy, so `slot` must outlive the class, as a string
  // literal does. None is accepted as the invoker.
  b.method(
      "__init__", [slot](nb::handle self, nb::object invoker) { nb::setattr(self, slot, invoker); },
      nb::arg("self"), nb::arg(slot).none(), init_doc.c_str());

  std::string path = factory_module;
  path.append(".").append(factory);
  std::string doc = "Builds the component on an invoker made by `";
  doc.append(factory).append(
      "` from the model id, credentials and configuration; further keyword arguments go to "
      "the class's constructor.");
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  // `path` is captured as a string by value because the local one is gone when the method runs.
  b.classmethod(
      "from_config",
      [path, slot](nb::handle cls, nb::object model_id, nb::object credentials, nb::object config,
                   nb::kwargs kwargs) {
        return from_factory(cls, path.c_str(), slot, model_id, credentials, config, kwargs);
      },
      nb::arg("cls"), nb::arg("model_id"), none("credentials"), none("config"), nb::arg("kwargs"),
      doc.c_str());
  rt::py::method_types(b, "__init__", {{slot, invoker_type}});
  rt::py::method_types(b, "from_config",
                       {{"model_id", "str | ModelId"},
                        {"credentials", credentials_type},
                        {"config", "Mapping[str, Any] | None"},
                        {"kwargs", "Any"},
                        {"return", "Self"}});
}

// For the generic component, `own` holds only the query's type; the list here covers the
// parameters shared with `_invoke_lm`.
void lm_call_types(rt::py::ClassBuilder& b, const char* name, rt::py::TypeList own) {
  rt::py::method_types(b, name, own,
                       {{"history", "list[Message] | None"},
                        {"extra_contents", "Sequence[MessageContent] | None"},
                        {"hyperparameters", "Mapping[str, Any] | None"},
                        {"event_emitter", "EventEmitter | None"},
                        {"max_calls", "int"},
                        {"trace_attributes", "Mapping[str, Any] | None"},
                        {"prompt_kwargs", "Any"},
                        {"return", "LMOutput"}});
}

void add_trace_name(rt::py::ClassBuilder& b) {
  b.method("_get_trace_component_name", &trace_component_name, nb::arg("self"),
           "The name on the component's traces: its class name.");
  rt::py::method_types(b, "_get_trace_component_name", {{"return", "str"}});
}

}  // namespace inference::component
