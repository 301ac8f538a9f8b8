// The OpenAI-compatible gateway invokers: Datasaur, Portkey and Snowflake Cortex.
#include "inference/lm_invoker/gateways/gateways.h"

#include "inference/lm_invoker/gateways/schema/datasaur.h"
#include "inference/lm_invoker/gateways/schema/portkey.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::gateways {

// Supplies what the gateway invokers have in common: Python constants resolved once, a private
// copy of the caller's options, and a single chat completion call. The call merges fields and
// configuration, awaits the client, and hands the reply to the output method the invoker itself
// provides. Module setup defines the schemas and invokers, then publishes the classes on the
// package.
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

nb::dict model_options(nb::handle model_kwargs) {
  nb::dict options;
  if (!present(model_kwargs)) return options;
  // Checked after the absent case, so an empty list counts as no options while a list with one
  // item is a TypeError.
  if (!is_mapping(model_kwargs))
    rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                             rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
  options.update(model_kwargs);
  return options;
}

rt::coro::Task<nb::object> complete(nb::object self, nb::object client, nb::dict fields,
                                    nb::object config, nb::object streamer, bool streaming) {
  using rt::coro::await_py;
  // This writes into the caller's own Python dict, so each call should be given a fresh one.
  fields["stream"] = nb::bool_(streaming);
  nb::object create = client.attr("chat").attr("completions").attr("create");
  nb::object response =
      co_await await_py(lm_invoker::call_kwargs(create, chat_family::join_kwargs(fields, config, "create")));
  if (streaming) co_return co_await await_py(get(self, "_process_streaming_output")(response, streamer));
  co_return get(self, "_process_standard_output")(response);
}

void init_modules() {
  datasaur::init_schema_module();
  portkey::init_schema_module();
  init_datasaur();
  init_portkey();
  init_snowflake();
  nb::module_ pkg = nb::module_::import_("ravu_inference.lm_invoker");
  // Must follow the init calls above, which define the modules whose classes are read here.
  for (auto [module, name] : {std::pair{"datasaur_lm_invoker", "DatasaurLMInvoker"},
                              std::pair{"portkey_lm_invoker", "PortkeyLMInvoker"},
                              std::pair{"snowflake_lm_invoker", "SnowflakeLMInvoker"}})
    pkg.attr(name) =
        nb::module_::import_((std::string("ravu_inference.lm_invoker.") + module).c_str()).attr(name);
}

}  // namespace inference::lm_invoker::gateways
