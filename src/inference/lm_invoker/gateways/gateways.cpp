// The OpenAI-compatible gateway invokers: Datasaur, Portkey and Snowflake Cortex.
#include "inference/lm_invoker/gateways/gateways.h"

#include "inference/lm_invoker/gateways/schema/datasaur.h"
#include "inference/lm_invoker/gateways/schema/portkey.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::gateways {

nb::handle chat_completions_class() {
  static constinit rt::py::Once cls{[] {
    return rt::py::lookup(
        "ravu_inference.lm_invoker.openai_chat_completions_lm_invoker.OpenAIChatCompletionsLMInvoker");
  }};
  return cls.get();
}

nb::object provider(const char* member) {
  static constinit rt::py::Once providers{
      [] { return rt::py::lookup("ravu_inference.schema.ModelProvider"); }};
  return providers.attr(member);
}

nb::handle propagated_max_retries() {
  static constinit rt::py::Once retries{
      [] { return rt::py::lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES"); }};
  return retries.get();
}

nb::dict join_kwargs(nb::handle first, nb::handle second, const char* callee) {
  nb::dict joined;
  joined.update(first);
  for (auto [k, v] : nb::borrow<nb::dict>(second)) {
    if (joined.contains(k))
      rt::py::raise_type_error(std::string(callee) + "() got multiple values for keyword argument " +
                               rt::py::repr(k));
    joined[k] = v;
  }
  return joined;
}

nb::dict model_options(nb::handle model_kwargs) {
  nb::dict options;
  if (!present(model_kwargs)) return options;
  if (!is_mapping(model_kwargs))
    rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                             rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
  options.update(model_kwargs);
  return options;
}

void init_shared(nb::handle self, nb::handle model_id, const Shared& s) {
  nb::dict kwargs;
  kwargs["model_id"] = model_id;
  kwargs["default_hyperparameters"] = s.default_hyperparameters;
  kwargs["tools"] = s.tools;
  kwargs["response_schema"] = s.response_schema;
  kwargs["output_analytics"] = s.output_analytics;
  kwargs["retry_config"] = s.retry_config;
  kwargs["input_transformers"] = s.input_transformers;
  kwargs["output_transformers"] = s.output_transformers;
  kwargs["input_transformer"] = s.input_transformer;
  kwargs["output_transformer"] = s.output_transformer;
  kwargs["thinking"] = s.thinking;
  kwargs["client_config"] = s.client_config;
  kwargs["content_policy"] = s.content_policy;
  if (s.include_raw_response.is_valid()) kwargs["include_raw_response"] = s.include_raw_response;
  get(self, "_init_shared_attributes")(**kwargs);
}

rt::coro::Task<nb::object> complete(nb::object self, nb::object client, nb::dict fields,
                                    nb::object config, nb::object streamer, bool streaming) {
  using rt::coro::await_py;
  fields["stream"] = nb::bool_(streaming);
  nb::object create = client.attr("chat").attr("completions").attr("create");
  nb::object response =
      co_await await_py(lm_invoker::call_kwargs(create, join_kwargs(fields, config, "create")));
  if (streaming) co_return co_await await_py(get(self, "_process_streaming_output")(response, streamer));
  co_return get(self, "_process_standard_output")(response);
}

void derive(rt::py::ClassBuilder& b) {
  nb::handle base = chat_completions_class();
  b.base(base);
  b.metaclass(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()))));
}

void init_modules() {
  datasaur::init_schema_module();
  portkey::init_schema_module();
  init_datasaur();
  init_portkey();
  init_snowflake();
  nb::module_ pkg = nb::module_::import_("ravu_inference.lm_invoker");
  for (auto [module, name] : {std::pair{"datasaur_lm_invoker", "DatasaurLMInvoker"},
                              std::pair{"portkey_lm_invoker", "PortkeyLMInvoker"},
                              std::pair{"snowflake_lm_invoker", "SnowflakeLMInvoker"}})
    pkg.attr(name) =
        nb::module_::import_((std::string("ravu_inference.lm_invoker.") + module).c_str()).attr(name);
}

}  // namespace inference::lm_invoker::gateways
