// ravu_inference.lm_invoker.sea_lion_lm_invoker: the Chat Completions invoker for the
// SEA-LION API, with thinking off and no inline attachments.
#include "inference/lm_invoker/chat_completions/chat_family.h"
#include "inference/lm_invoker/gateways/gateways.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::sea_lion {
namespace {

using namespace chat_family;

constexpr const char* kModule = "ravu_inference.lm_invoker.sea_lion_lm_invoker";
constexpr const char* kDefaultUrl = "https://api.sea-lion.ai/v1";

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object model_kwargs,
          nb::object default_hyperparameters, nb::object tools, nb::object response_schema,
          nb::object output_analytics, nb::object retry_config, nb::object input_transformers,
          nb::object output_transformers, nb::object input_transformer,
          nb::object output_transformer, nb::object client_config, nb::object content_policy) {
  nb::object key = resolve_api_key(api_key, "SEA_LION_API_KEY");
  gateways::init_shared(self, provider_model_id("SEA_LION", model_name),
                        {.default_hyperparameters = default_hyperparameters,
                         .tools = tools,
                         .response_schema = response_schema,
                         .output_analytics = output_analytics,
                         .retry_config = retry_config,
                         .input_transformers = input_transformers,
                         .output_transformers = output_transformers,
                         .input_transformer = input_transformer,
                         .output_transformer = output_transformer,
                         .client_config = client_config,
                         .content_policy = content_policy});
  register_client(self, model_kwargs, key, module_setting(kModule, "SEA_LION_URL"));
}

}  // namespace

void define_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the SEA-LION LM invoker.");
  m.attr("SEA_LION_URL") = kDefaultUrl;
  rt::py::ClassBuilder b = subclass("SeaLionLMInvoker", kModule,
                                    "An invoker of SEA-LION language models through the SEA-LION "
                                    "API's Chat Completions interface.");
  b.attr("_supported_attachments", nb::set());
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"),
           none("model_kwargs"), none("default_hyperparameters"), none("tools"),
           none("response_schema"), none("output_analytics"), none("retry_config"),
           none("input_transformers"), none("output_transformers"), none("input_transformer"),
           none("output_transformer"), none("client_config"), none("content_policy"),
           "Builds the invoker; the key comes from `api_key` or `SEA_LION_API_KEY`.");
  init_types(b);
  m.attr("SeaLionLMInvoker") = b.build();
  rt::py::set_all(m, {"SeaLionLMInvoker"});
}

}  // namespace inference::lm_invoker::sea_lion
