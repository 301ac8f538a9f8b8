// ravu_inference.request_processor.build_lm_request_processor: a ready LM request processor
// from a model id, credentials, an invoker configuration and prompt templates.
#include "inference/client_management/support.h"
#include "inference/request_processor/modules.h"
#include "rt/py/module_tree.h"

namespace inference::request_processor {
namespace {

// Joins the two halves of a request processor in one call: the templates make a prompt builder,
// the model id, credentials and configuration make an invoker, and an LMRequestProcessor is built
// from both. The three Python callables are looked up when the function first needs them, so
// importing this module does not load theirs.
constexpr const char* kModule = "ravu_inference.request_processor.build_lm_request_processor";

nb::object build_lm_request_processor(nb::object model_id, nb::object credentials,
                                      nb::object config, nb::object system_template,
                                      nb::object user_template, nb::object prompt_builder_kwargs) {
  static constinit rt::py::Once prompt_builder_class{
      [] { return rt::py::lookup("ravu_inference.prompt_builder.PromptBuilder"); }};
  static constinit rt::py::Once build_lm_invoker{
      [] { return rt::py::lookup("ravu_inference.lm_invoker.build_lm_invoker.build_lm_invoker"); }};
  static constinit rt::py::Once processor_class{[] {
    return rt::py::lookup("ravu_inference.request_processor.lm_request_processor.LMRequestProcessor");
  }};
  // The prompt comes first: a template error is raised before any credential is read.
  nb::dict options;
  // None and an empty mapping both leave `options` empty, and the prompt builder then gets the two
  // templates alone.
  if (client_management::truthy(prompt_builder_kwargs)) {
    // Calling dict() turns the given mapping into a plain dict, which the ** expansion below
    // needs, and leaves the caller's object unchanged. {'a': 1} reaches the prompt builder as the
    // keyword a=1. An argument that dict() cannot convert fails here, before the invoker is built.
    PyObject* copied =
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), prompt_builder_kwargs.ptr());
    if (!copied) throw nb::python_error();
    // The call returned a new reference, so it is taken over without another increment.
    options = nb::steal<nb::dict>(copied);
  }
  nb::object prompt_builder = prompt_builder_class(system_template, user_template, **options);
  nb::object invoker = build_lm_invoker(model_id, credentials, config);
  // The processor keeps these two objects themselves, not copies, in the order its constructor
  // expects.
  return processor_class(prompt_builder, invoker);
}

}  // namespace

void init_build_lm_request_processor() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a convenience function to build an LM request processor.");
  // The arguments marked none() accept an explicit None; the templates are not marked, so None for
  // one of them is refused with a TypeError and the empty string is the way to leave it out.
  m.def("build_lm_request_processor", &build_lm_request_processor, nb::arg("model_id"),
        nb::arg("credentials").none() = nb::none(), nb::arg("config").none() = nb::none(),
        nb::arg("system_template") = "", nb::arg("user_template") = "",
        nb::arg("prompt_builder_kwargs").none() = nb::none(),
        nb::sig("def build_lm_request_processor(model_id: str | ModelId, credentials: str | "
                "Mapping[str, Any] | None = None, config: Mapping[str, Any] | None = None, "
                "system_template: str = '', user_template: str = '', prompt_builder_kwargs: "
                "Mapping[str, Any] | None = None) -> LMRequestProcessor"),
        "Builds an LM request processor: a prompt builder from the templates and "
        "`prompt_builder_kwargs`, and an LM invoker from the model id, credentials and "
        "configuration through `build_lm_invoker`.\n\n"
        "`config` is written to the info log: pass credentials only through `credentials`.");
  rt::py::set_all(m, {"build_lm_request_processor"});
}

}  // namespace inference::request_processor
