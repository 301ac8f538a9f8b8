// ravu_inference.lm_invoker.operations.prompt_operations.prompt_operations: the `prompt`
// namespace: one prompt builder kept on the invoker, invoked with prompt variables.
#include "inference/client_management/support.h"
#include "inference/lm_invoker/operations/operations.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::truthy;
using rt::coro::Task;

// Keeps at most one prompt builder per namespace object and turns prompt variables into a model
// call. `build` stores a builder and `clear` drops it, and both return the invoker so that calls
// can be chained. `invoke` formats the stored builder into messages and passes them to the
// invoker's own `invoke`, so `build` has to come first. The builder stays after a call, and one
// `build` serves many invocations until it is replaced or cleared.
constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.prompt_operations.prompt_operations";

// The state lives in Python attributes of the object. None in `prompt_builder` is the mark for
// "not built yet" that `invoke` tests.
void init(nb::handle self, nb::object invoker) {
  self.attr("_invoker") = invoker;
  self.attr("prompt_builder") = nb::none();
}

// PromptBuilder(system_template=..., user_template=..., **extra), refusing what a Python
// call would refuse: a repeated keyword, or extra keywords that are not a mapping.
nb::object new_builder(nb::object system_template, nb::object user_template, nb::object extra) {
  static constinit rt::py::Once builder_class{
      [] { return rt::py::lookup("ravu_inference.prompt_builder.PromptBuilder"); }};
  nb::dict kw;
  kw["system_template"] = system_template;
  kw["user_template"] = user_template;
  // None and an empty mapping add nothing, so the builder then gets just the two templates.
  if (truthy(extra)) {
    if (!nb::hasattr(extra, "keys"))
      rt::py::raise_type_error("PromptBuilder() argument after ** must be a mapping, not " +
                               nb::cast<std::string>(class_name_of(extra)));
    // The templates are already in `kw`, so an extra `system_template` or `user_template` is a
    // repeated keyword and is refused instead of replacing the explicit argument.
    kw = rt::py::join_kwargs(kw, extra, "PromptBuilder");
  }
  return builder_class(**kw);
}

nb::object build(nb::handle self, nb::object prompt_builder, nb::object system_template,
                 nb::object user_template, nb::object prompt_builder_kwargs) {
  // An empty template counts as not given, but keyword arguments count as soon as they are not
  // None. With `prompt_builder_kwargs={}` and no templates this is true, and a builder with two
  // empty templates is made; with all the defaults it is false.
  bool templates =
      truthy(system_template) || truthy(user_template) || !prompt_builder_kwargs.is_none();
  // This test and the next leave exactly one source: a ready builder or the material for a new
  // one. A ready builder together with `prompt_builder_kwargs={}` is refused too, since that
  // mapping counts as template input.
  if (!prompt_builder.is_none() && templates)
    rt::py::raise_value_error("Provide either prompt_builder or prompt templates, not both.");
  if (prompt_builder.is_none() && !templates)
    rt::py::raise_value_error(
        "Prompt builder input is required. Provide prompt_builder or at least one template.");
  if (prompt_builder.is_none())
    prompt_builder = new_builder(system_template, user_template, prompt_builder_kwargs);
  // Stored as the last step, so a refused argument or a failing PromptBuilder constructor leaves
  // the earlier builder in place.
  self.attr("prompt_builder") = prompt_builder;
  return self.attr("_invoker");
}

nb::object clear(nb::handle self) {
  self.attr("prompt_builder") = nb::none();
  return self.attr("_invoker");
}

Task<nb::object> invoke(nb::object self, nb::object history, nb::object extra_contents,
                        nb::object hyperparameters, nb::object event_emitter, nb::object max_calls,
                        nb::object trace_attributes, nb::object trace_config,
                        nb::kwargs variables) {
  // The builder is read and formatted before the first await. A `build` or `clear` made while the
  // model call is running therefore does not change the messages of this request.
  nb::object builder = self.attr("prompt_builder");
  if (builder.is_none())
    rt::py::raise_value_error(
        "Prompt builder is not set. Call lm_invoker.prompt.build(...) before "
        "lm_invoker.prompt.invoke(...).");
  // History and extra contents go by position and the variables by keyword. A keyword named like a
  // parameter of this method, `max_calls` for one, binds to that parameter and does not reach the
  // template as a variable.
  nb::object messages = builder.attr("format")(history, extra_contents, **variables);
  // The arguments are passed by position, so their order here has to match the parameter order of
  // the invoker's `invoke`; a swap would put values in the wrong parameters.
  nb::object call = self.attr("_invoker")
                        .attr("invoke")(messages, hyperparameters, event_emitter, max_calls,
                                        trace_attributes, trace_config);
  co_return co_await rt::coro::await_py(std::move(call));
}

}  // namespace

void init_prompt_operations() {
  nb::module_ m = rt::py::define_module(kModule, "The prompt operations namespace.");

  rt::py::ClassBuilder b("PromptOperations", kModule);
  b.doc(
      "Keeps one prompt builder on the invoker and invokes the model with prompt "
      "variables instead of messages.");
  b.base(supported_methods_mixin());
  // The supported names are set by hand and have to be kept in step with the methods added below.
  b.attr("_supported_methods", nb::frozenset(rt::py::text_list({"build", "clear", "invoke"})));
  b.method("__init__", &init, nb::arg("self"), nb::arg("invoker"),
           "Keeps the LM invoker the namespace belongs to; no prompt builder yet.");
  // Everything after `prompt_builder` is keyword-only, so a single positional argument is taken as
  // a builder and not as a template text.
  b.method("build", &build, nb::arg("self"), nb::arg("prompt_builder").none() = nb::none(),
           nb::kw_only(), nb::arg("system_template").none() = "",
           nb::arg("user_template").none() = "",
           nb::arg("prompt_builder_kwargs").none() = nb::none(),
           "Stores the given prompt builder, or one built from the templates; returns the "
           "invoker.");
  b.method("clear", &clear, nb::arg("self"),
           "Drops the stored prompt builder; returns the invoker.");
  // The named parameters are optional, with `max_calls` defaulting to 1. Keywords that match none
  // of them are collected in `kwargs` and become the prompt variables.
  b.method("invoke", rt::coro::async_fn(b.qualname("invoke"), &invoke), nb::arg("self"),
           nb::arg("history").none() = nb::none(), nb::arg("extra_contents").none() = nb::none(),
           nb::arg("hyperparameters").none() = nb::none(),
           nb::arg("event_emitter").none() = nb::none(), nb::arg("max_calls").none() = 1,
           nb::arg("trace_attributes").none() = nb::none(),
           nb::arg("trace_config").none() = nb::none(), nb::arg("kwargs"),
           "Formats the stored prompt builder with the keyword arguments as prompt variables "
           "and invokes the model with the messages.");
  // Needs the operation to be in the builder already, so it follows the `b.method` call for
  // `invoke`.
  mark_async(b, "invoke");
  rt::py::method_types(b, "__init__", {{"invoker", "BaseLMInvoker"}});
  rt::py::method_types(b, "build", {{"prompt_builder", "PromptBuilder | None"},
                                       {"system_template", "str"},
                                       {"user_template", "str"},
                                       {"prompt_builder_kwargs", "Mapping[str, Any] | None"},
                                       {"return", "BaseLMInvoker"}});
  rt::py::method_types(b, "clear", {{"return", "BaseLMInvoker"}});
  rt::py::method_types(b, "invoke", {{"history", "list[Message] | None"},
                                        {"extra_contents", "list[MessageContent] | None"},
                                        {"hyperparameters", "Mapping[str, Any] | None"},
                                        {"event_emitter", "EventEmitter | None"},
                                        {"max_calls", "int"},
                                        {"trace_attributes", "Mapping[str, Any] | None"},
                                        {"trace_config", "Mapping[str, Any] | None"},
                                        {"kwargs", "Any"},
                                        {"return", "LMOutput"}});
  rt::py::attribute_types(b, {{"prompt_builder", "PromptBuilder | None"}});
  m.attr("PromptOperations") = b.build();
  rt::py::set_all(m, {"PromptOperations"});
}

}  // namespace inference::lm_invoker::operations
