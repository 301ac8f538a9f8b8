// ravu_inference.component.dm_component: the template of components built around one
// decision model invoker.
#include "inference/component/invoker_component.h"
#include "inference/component/modules.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::component {
namespace {

constexpr const char* kModule = "ravu_inference.component.dm_component";

void init(nb::handle self, nb::object dm_invoker) { self.attr("dm_invoker") = dm_invoker; }

nb::object from_config(nb::handle cls, nb::object model_id, nb::object credentials,
                       nb::object config, nb::kwargs kwargs) {
  return from_factory(cls, "ravu_inference.dm_invoker.build_dm_invoker.build_dm_invoker",
                      "dm_invoker", model_id, credentials, config, kwargs);
}

rt::coro::Task<nb::object> invoke_dm(nb::object self, nb::object state, nb::object questions,
                                     nb::object hyperparameters, nb::object trace_attributes) {
  nb::object attributes = call_trace_attributes(self, trace_attributes);
  nb::object call = self.attr("dm_invoker").attr("invoke")(
      state, questions, nb::arg("hyperparameters") = hyperparameters,
      nb::arg("trace_attributes") = attributes);
  co_return co_await rt::coro::await_py(std::move(call));
}

}  // namespace

void init_dm_component() {
  nb::module_ m =
      rt::py::define_module(kModule, "[BETA] Defines the DM component template.");
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  rt::py::ClassBuilder b("DMComponent", kModule);
  b.doc(
      "[BETA] Template of components built around one decision model invoker. Every decision "
      "call it makes carries the component's name in its trace attributes. A subclass adds "
      "the entry method and calls `_invoke_dm` from it.");
  b.base(rt::py::lookup("ravu_core.Component"));
  b.method("__init__", &init, nb::arg("self"), nb::arg("dm_invoker").none(),
           "Keeps `dm_invoker` for every call of the component.");
  b.classmethod("from_config", &from_config, nb::arg("cls"), nb::arg("model_id"),
                none("credentials"), none("config"), nb::arg("kwargs"),
                "Builds the component on an invoker made by `build_dm_invoker` from the model "
                "id, credentials and configuration; further keyword arguments go to the "
                "class's constructor.");
  b.method("_invoke_dm", rt::coro::async_fn(b.qualname("_invoke_dm"), &invoke_dm),
           nb::arg("self"), nb::arg("state").none(), nb::arg("questions").none(),
           none("hyperparameters"), none("trace_attributes"),
           "The invoker's answers to `questions` about `state`. The call's trace attributes "
           "are a copy of `trace_attributes` holding the component's name.");
  b.method("_get_trace_component_name", &trace_component_name, nb::arg("self"),
           "The name on the component's traces: its class name.");
  m.attr("DMComponent") = b.build();
  rt::py::set_all(m, {"DMComponent"});
}

}  // namespace inference::component
