// ravu_inference.exceptions.extractor_strategy: the classification strategies.
#include <string>

#include "inference/exceptions/modules.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {

void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.exceptions.extractor_strategy",
      "Extraction method modules for provider-specific error parsing.", true);
  init_extractor_strategy();
  init_common_strategy();
  init_openai_strategy();
  init_openrouter_strategy();
  init_typesafe_strategy();
  init_anthropic_strategy();
  init_langchain_strategy();
  init_bedrock_strategy();
  init_litellm_strategy();
  init_google_strategy();
  init_xai_strategy();
  init_jina_strategy();
  init_cohere_strategy();
  init_twelvelabs_strategy();
  init_voyage_strategy();
  // The OpenRouter and Jina strategies are reached through their own modules.
  const char* exported[][2] = {
      {"anthropic_strategy", "AnthropicExtractionStrategy"},
      {"bedrock_strategy", "BedrockExtractionStrategy"},
      {"cohere_strategy", "CohereExtractionStrategy"},
      {"common_strategy", "CommonExtractionStrategy"},
      {"google_strategy", "GoogleExtractionStrategy"},
      {"langchain_strategy", "LangChainExtractionStrategy"},
      {"litellm_strategy", "LiteLLMExtractionStrategy"},
      {"openai_strategy", "OpenAIExtractionStrategy"},
      {"twelvelabs_strategy", "TwelveLabsExtractionStrategy"},
      {"typesafe_strategy", "TypeSafeExtractionStrategy"},
      {"voyage_strategy", "VoyageExtractionStrategy"},
      {"xai_strategy", "XAIExtractionStrategy"},
  };
  for (const auto& [module, name] : exported) {
    std::string dotted = std::string("ravu_inference.exceptions.extractor_strategy.") + module;
    nb::setattr(pkg, name, rt::py::import(dotted.c_str()).attr(name));
  }
  rt::py::set_all(
      pkg, {"AnthropicExtractionStrategy", "BedrockExtractionStrategy", "CohereExtractionStrategy",
            "CommonExtractionStrategy", "GoogleExtractionStrategy", "LangChainExtractionStrategy",
            "LiteLLMExtractionStrategy", "OpenAIExtractionStrategy", "TwelveLabsExtractionStrategy",
            "TypeSafeExtractionStrategy", "VoyageExtractionStrategy", "XAIExtractionStrategy"});
}

}  // namespace inference::exceptions::strategy
