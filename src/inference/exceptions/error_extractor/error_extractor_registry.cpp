// ravu_inference.exceptions.error_extractor.error_extractor_registry: each provider's
// chain of strategies, with the transport strategy last.
#include <string>

#include "inference/exceptions/error_extractor/extractor.h"
#include "inference/exceptions/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::extractor {
namespace {

constexpr const char* kModule = "ravu_inference.exceptions.error_extractor.error_extractor_registry";

rt::py::Immortal extractor_map;
rt::py::Immortal common_extractor;

struct Registration {
  const char* provider;                         // ModelProvider member
  std::initializer_list<const char*> strategies;  // modules and classes, "module.Class"
};

const Registration kRegistry[] = {
    {"ANTHROPIC", {"anthropic_strategy.AnthropicExtractionStrategy"}},
    {"AZURE_OPENAI", {"openai_strategy.OpenAIExtractionStrategy"}},
    {"BEDROCK", {"bedrock_strategy.BedrockExtractionStrategy"}},
    {"COHERE", {"cohere_strategy.CohereExtractionStrategy"}},
    {"DATASAUR", {"openai_strategy.OpenAIExtractionStrategy"}},
    {"DEEPSEEK", {"openai_strategy.OpenAIExtractionStrategy"}},
    {"GOOGLE", {"google_strategy.GoogleExtractionStrategy"}},
    {"JINA", {"jina_strategy.JinaExtractionStrategy"}},
    {"LANGCHAIN",
     {"langchain_strategy.LangChainExtractionStrategy", "openai_strategy.OpenAIExtractionStrategy",
      "anthropic_strategy.AnthropicExtractionStrategy", "bedrock_strategy.BedrockExtractionStrategy",
      "cohere_strategy.CohereExtractionStrategy", "google_strategy.GoogleExtractionStrategy"}},
    {"LITELLM", {"litellm_strategy.LiteLLMExtractionStrategy"}},
    {"OPENAI", {"openai_strategy.OpenAIExtractionStrategy"}},
    {"OPENAI_CHAT_COMPLETIONS", {"openai_strategy.OpenAIExtractionStrategy"}},
    {"OPENROUTER",
     {"typesafe_strategy.TypeSafeExtractionStrategy",
      "openrouter_strategy.OpenRouterOpenAIExtractionStrategy"}},
    {"PORTKEY", {"openai_strategy.OpenAIExtractionStrategy"}},
    {"SEA_LION", {"openai_strategy.OpenAIExtractionStrategy"}},
    {"TWELVELABS", {"twelvelabs_strategy.TwelveLabsExtractionStrategy"}},
    {"TYPESAFE", {"typesafe_strategy.TypeSafeExtractionStrategy"}},
    {"VOYAGE", {"voyage_strategy.VoyageExtractionStrategy"}},
    {"XAI", {"xai_strategy.XAIExtractionStrategy"}},
};

nb::object get_error_extractor(nb::handle provider) {
  PyObject* found = PyDict_GetItemWithError(extractor_map.ptr(), provider.ptr());
  if (found) return nb::borrow(found);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(*common_extractor);
}

nb::list get_all_provider_extractors() {
  nb::list out;
  for (nb::handle cls : nb::borrow<nb::dict>(*extractor_map).values()) out.append(cls());
  return out;
}

}  // namespace


void init_error_extractor_registry() {
  nb::module_ m = rt::py::define_module(kModule, "The error extractor of every provider.");
  nb::object provider = rt::py::lookup("ravu_inference.schema.model_id.ModelProvider");
  common_extractor = rt::py::lookup(
      "ravu_inference.exceptions.error_extractor.common_extractor.CommonErrorExtractor");
  nb::dict registry;
  for (const Registration& row : kRegistry) {
    nb::list classes;
    for (const char* path : row.strategies)
      classes.append(rt::py::lookup(std::string("ravu_inference.exceptions.extractor_strategy.") + path));
    registry[provider.attr(row.provider)] =
        make_provider_extractor(nb::len(classes) == 1 ? nb::object(classes[0]) : nb::object(classes));
  }
  m.attr("EXTRACTOR_MAP") = registry;
  rt::py::module_types(m, {{"EXTRACTOR_MAP", "dict[ModelProvider, type[BaseErrorExtractor]]"}});
  extractor_map = registry;
  m.def(
      "get_error_extractor", &get_error_extractor, nb::arg("provider").none(),
      nb::sig("def get_error_extractor(provider: ModelProvider | str) -> type[BaseErrorExtractor]"),
      "The extractor class of `provider`, or `CommonErrorExtractor` for a provider without "
      "strategies of its own.");
  m.def("get_all_provider_extractors", &get_all_provider_extractors,
        nb::sig("def get_all_provider_extractors() -> list[BaseErrorExtractor]"),
        "A new instance of every provider's extractor, in registry order.");
}

}  // namespace inference::exceptions::extractor
