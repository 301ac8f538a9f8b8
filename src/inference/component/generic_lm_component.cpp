// ravu_inference.component.generic_lm_component: the ready-made LM component that answers
// one free-form query.
#include "inference/component/invoker_component.h"
#include "inference/component/modules.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::component {
namespace {

// Defines GenericLMComponent, an LM component whose default user prompt is the query itself. Its
// `invoke` adds the query to the prompt variables and hands everything to the inherited
// `_invoke_lm`, then awaits the answer.
constexpr const char* kModule = "ravu_inference.component.generic_lm_component";

rt::coro::Task<nb::object> invoke(nb::object self, nb::object query, nb::object history,
                                  nb::object extra_contents, nb::object hyperparameters,
                                  nb::object event_emitter, nb::object max_calls,
                                  nb::object trace_attributes, nb::kwargs prompt_kwargs) {
  // The query travels with the prompt variables; a `slot` keyword reaches the slot.
  prompt_kwargs["query"] = query;
  // Calling invoke("Hi", tone="dry") sends tone and query as prompt variables. A keyword that
  // matches a named parameter, such as `history`, binds to that parameter and cannot serve as a
  // prompt variable.
  nb::object call = self.attr("_invoke_lm")(
      nb::arg("history") = history, nb::arg("extra_contents") = extra_contents,
      nb::arg("hyperparameters") = hyperparameters, nb::arg("event_emitter") = event_emitter,
      nb::arg("max_calls") = max_calls, nb::arg("trace_attributes") = trace_attributes,
      **prompt_kwargs);
  co_return co_await rt::coro::await_py(std::move(call));
}

void build_generic_lm_component(nb::module_& m) {
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  rt::py::ClassBuilder b("GenericLMComponent", kModule);
  b.doc(
      "An LM component that answers a free-form query: one slot whose default prompt sends "
      "the query as the user message.");
  b.base(rt::py::lookup("ravu_inference.component.lm_component.LMComponent"));
  // Must agree with the placeholder in the default user template below.
  nb::set vars;
  vars.add("query");
  b.attr("prompt_vars", vars);
  b.attr("default_system_template", nb::str(""));
  b.attr("default_user_template", nb::str("{query}"));
  // `max_calls` defaults to 1, unlike the other optional parameters, though None is accepted too.
  b.method("invoke", rt::coro::async_fn(b.qualname("invoke"), &invoke), nb::arg("self"),
           nb::arg("query"), none("history"), none("extra_contents"), none("hyperparameters"),
           none("event_emitter"), nb::arg("max_calls").none() = 1, none("trace_attributes"),
           nb::arg("prompt_kwargs"),
           "Answers `query` with the slot's invoker, falling back to its fallback invokers.");
  // The annotations go on the plain method, before the entry-method wrapper replaces it in the
  // namespace.
  lm_call_types(b, "invoke", {{"query", "str"}});
  // The component's entry method, run by `Component.run`.
  b.ns()["invoke"] = rt::py::lookup("ravu_core.component.main")(b.ns()["invoke"]);
  m.attr("GenericLMComponent") = b.build();
  rt::py::set_all(m, {"GenericLMComponent"});
}

}  // namespace

void init_generic_lm_component() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the generic LM component.");
  // Hands over the build function without calling it, so the base class is not looked up at this
  // point.
  rt::py::defer_module(m, &build_generic_lm_component);
}

}  // namespace inference::component
