// ravu_inference.exceptions.error_extractor.langchain_extractor: a fixed chain for errors
// that come through the LangChain wrapper.
#include <string>

#include "inference/exceptions/error_extractor/extractor.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::extractor {
namespace {

// Defines an extractor class that differs from its base only in its constructor, which supplies a
// fixed list of strategies. The init function builds the class on `base_extractor()`, so that base
// must be available by then.
constexpr const char* kModule = "ravu_inference.exceptions.error_extractor.langchain_extractor";

void langchain_init(nb::handle self) {
  nb::list strategies;
  // The list keeps this order, with LangChain's own rules first and the common ones last. The
  // trailing call creates new strategy instances for the extractor under construction.
  for (const char* path : {"langchain_strategy.LangChainExtractionStrategy",
                           "openai_strategy.OpenAIExtractionStrategy",
                           "anthropic_strategy.AnthropicExtractionStrategy",
                           "bedrock_strategy.BedrockExtractionStrategy",
                           "cohere_strategy.CohereExtractionStrategy",
                           "google_strategy.GoogleExtractionStrategy",
                           "common_strategy.CommonExtractionStrategy"})
    strategies.append(rt::py::lookup(std::string("ravu_inference.exceptions.extractor_strategy.") + path)());
  // This constructor replaces the inherited one, so the base has to be called explicitly, or it
  // would not receive the strategies.
  base_extractor().attr("__init__")(self, strategies);
}

}  // namespace

void init_langchain_extractor() {
  nb::module_ m = rt::py::define_module(kModule, "The extractor of errors raised through LangChain.");
  rt::py::ClassBuilder b("LangChainErrorExtractor", kModule);
  b.doc("Resolves errors of LangChain models: LangChain's codes first, then the OpenAI, "
        "Anthropic, Bedrock, Cohere and Google rules, then the transport's.");
  b.base(base_extractor());
  b.method("__init__", &langchain_init, nb::arg("self"));
  m.attr("LangChainErrorExtractor") = b.build();
}

}  // namespace inference::exceptions::extractor
