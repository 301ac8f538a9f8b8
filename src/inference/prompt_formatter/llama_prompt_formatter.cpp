// ravu_inference.prompt_formatter.llama_prompt_formatter: the chat template of Meta Llama
// models on the HuggingFace hub.
#include "inference/prompt_formatter/modules.h"

namespace inference::prompt_formatter {

void init_llama_prompt_formatter() {
  define_hub_formatter("LlamaPromptFormatter",
                       "ravu_inference.prompt_formatter.llama_prompt_formatter",
                       "Renders messages through the chat template of a Meta Llama model.",
                       "meta-llama/", "Meta-Llama-3.1-8B-Instruct");
}

}  // namespace inference::prompt_formatter
