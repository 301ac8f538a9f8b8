// ravu_inference.model.lm.sea_lion_lm: the SEA-LION language model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the SEA-LION language model table, whose values carry an "aisingapore/" prefix and
// mixed case. The attributes drop the prefix and use capitals, so the exact spelling of a value,
// such as "aisingapore/Llama-SEA-LION-v3.5-70B-R", is kept only here.
void init_sea_lion_lm() {
  define_table({"ravu_inference.model.lm.sea_lion_lm", "SeaLionLM", "SEA-LION", "SeaLionLMInvoker",
                "QWEN_SEA_LION_V4_5_27B_IT"},
               {plain("QWEN_SEA_LION_V4_5_27B_IT", "aisingapore/Qwen-SEA-LION-v4.5-27B-IT"),
                plain("GEMMA_SEA_LION_V4_5_E2B_IT", "aisingapore/Gemma-SEA-LION-v4.5-E2B-IT"),
                plain("GEMMA_SEA_LION_V4_27B_IT", "aisingapore/Gemma-SEA-LION-v4-27B-IT"),
                plain("LLAMA_SEA_LION_V3_5_70B_R", "aisingapore/Llama-SEA-LION-v3.5-70B-R"),
                plain("LLAMA_SEA_LION_V3_70B_IT", "aisingapore/Llama-SEA-LION-v3-70B-IT"),
                plain("QWEN_SEA_LION_V4_32B_IT", "aisingapore/Qwen-SEA-LION-v4-32B-IT")});
}

}  // namespace inference::model
