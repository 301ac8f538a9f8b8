// ravu_inference.prompt_formatter.mistral_prompt_formatter: the chat template of Mistral
// models on the HuggingFace hub.
#include "inference/prompt_formatter/modules.h"

namespace inference::prompt_formatter {

void init_mistral_prompt_formatter() {
  define_hub_formatter("MistralPromptFormatter",
                       "ravu_inference.prompt_formatter.mistral_prompt_formatter",
                       "Renders messages through the chat template of a Mistral model.",
                       "mistralai/", "Mistral-7B-Instruct-v0.3");
}

}  // namespace inference::prompt_formatter
