// ravu_inference.component.dm_component: the template of components built around one
// decision model invoker.
#include "inference/component/invoker_component.h"
#include "inference/component/modules.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::component {
namespace {

// Builds the Python class DMComponent, whose instances keep one invoker in `dm_invoker` and send
// decision calls through it. A call copies the caller's trace attributes with the component's name
// added, then calls the invoker's `invoke` and awaits the result. Constructor, `from_config` and
// trace name come from the shared helpers.
constexpr const char* kModule = "ravu_inference.component.dm_component";

rt::coro::Task<nb::object> invoke_dm(nb::object self, nb::object state, nb::object questions,
                                     nb::object hyperparameters, nb::object trace_attributes) {
  nb::object attributes = call_trace_attributes(self, trace_attributes);
  // The invoker is read from the instance at each call, so replacing the attribute affects the
  // next one. Hyperparameters and trace attributes go by keyword, so an invoker must accept those
  // names.
  nb::object call = self.attr("dm_invoker").attr("invoke")(
      state, questions, nb::arg("hyperparameters") = hyperparameters,
      nb::arg("trace_attributes") = attributes);
  co_return co_await rt::coro::await_py(std::move(call));
}

}  // namespace

void init_dm_component() {
  nb::module_ m =
      rt::py::define_module(kModule, "[BETA] Defines the DM component template.");
  // A parameter that accepts None and defaults to it.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  rt::py::ClassBuilder b("DMComponent", kModule);
  b.doc(
      "[BETA] Template of components built around one decision model invoker. Every decision "
      "call it makes carries the component's name in its trace attributes. A subclass adds "
      "the entry method and calls `_invoke_dm` from it.");
  b.base(rt::py::lookup("ravu_core.Component"));
  // The slot name must stay the attribute that invoke_dm() reads.
  add_construction(b, "dm_invoker", "ravu_inference.dm_invoker.build_dm_invoker",
                   "build_dm_invoker", "BaseDMInvoker", "str | None");
  b.method("_invoke_dm", rt::coro::async_fn(b.qualname("_invoke_dm"), &invoke_dm),
           nb::arg("self"), nb::arg("state").none(), nb::arg("questions").none(),
           none("hyperparameters"), none("trace_attributes"),
           "The invoker's answers to `questions` about `state`. The call's trace attributes "
           "are a copy of `trace_attributes` holding the component's name.");
  // Needed by `_invoke_dm`, which asks the instance for this name before every call.
  add_trace_name(b);
  rt::py::method_types(b, "_invoke_dm",
                       {{"state", "DMContent"},
                        {"questions", "Mapping[str, DMQuestion]"},
                        {"hyperparameters", "Mapping[str, Any] | None"},
                        {"trace_attributes", "Mapping[str, TraceValue] | None"},
                        {"return", "DMOutput"}});
  m.attr("DMComponent") = b.build();
  rt::py::set_all(m, {"DMComponent"});
}

}  // namespace inference::component
