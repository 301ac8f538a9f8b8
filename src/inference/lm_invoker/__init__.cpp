// ravu_inference.lm_invoker: the LM invoker base and the provider invokers.
#include "inference/lm_invoker/modules.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker {

void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker",
                                          "Modules concerning the language model invokers used in Gen AI applications.", true);
  init_lm_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.lm_invoker.lm_invoker"),
                   {"BaseLMInvoker"});
}

// Runs once every invoker module exists: the factory, and the export list of the classes
// this build holds, in the package's order.
void finish_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  init_build_lm_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.lm_invoker.build_lm_invoker"),
                   {"build_lm_invoker"});
  rt::py::set_all(
      pkg,
      {"AnthropicLMInvoker", "AzureOpenAILMInvoker", "BedrockLMInvoker", "DatasaurLMInvoker",
       "DeepSeekLMInvoker", "GoogleLMInvoker", "LangChainLMInvoker", "LiteLLMLMInvoker",
       "OpenAIChatCompletionsLMInvoker", "OpenAILMInvoker", "OpenRouterLMInvoker",
       "PortkeyLMInvoker", "SeaLionLMInvoker", "SnowflakeLMInvoker", "XAILMInvoker",
       "build_lm_invoker"});
}

}  // namespace inference::lm_invoker
