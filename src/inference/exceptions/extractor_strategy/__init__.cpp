// ravu_inference.exceptions.extractor_strategy: the classification strategies.
#include "inference/exceptions/modules.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {

void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.exceptions.extractor_strategy",
      "Extraction method modules for provider-specific error parsing.", true);
  init_extractor_strategy();
  init_common_strategy();
  rt::py::reexport(pkg, rt::py::import("ravu_inference.exceptions.extractor_strategy.common_strategy"),
                   {"CommonExtractionStrategy"});
  rt::py::set_all_present(
      pkg, {"AnthropicExtractionStrategy", "BedrockExtractionStrategy", "CohereExtractionStrategy",
            "CommonExtractionStrategy", "GoogleExtractionStrategy", "LangChainExtractionStrategy",
            "LiteLLMExtractionStrategy", "OpenAIExtractionStrategy", "TwelveLabsExtractionStrategy",
            "TypeSafeExtractionStrategy", "VoyageExtractionStrategy", "XAIExtractionStrategy"});
}

}  // namespace inference::exceptions::strategy
