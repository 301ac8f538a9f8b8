// ravu_inference.model.lm.openai_lm: the OpenAI language model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the OpenAI language model table from plain entries only, so none of these names carries
// a retirement date or a replacement. Entries run from the newer GPT families to the older ones,
// followed by the o-series, and the table is created in that order.
void init_openai_lm() {
  // The example GPT_5_6 is the fifth entry, found by name. Attributes turn dots and hyphens into
  // underscores, so "gpt-5.1-codex-max" becomes GPT_5_1_CODEX_MAX. The CHAT entries are the
  // exception: GPT_5_2_CHAT holds "gpt-5.2-chat-latest", and its attribute omits "latest".
  define_table(
      {"ravu_inference.model.lm.openai_lm", "OpenAILM", "OpenAI", "OpenAILMInvoker", "GPT_5_6"},
      {plain("GPT_5_6_SOL", "gpt-5.6-sol"),
       plain("GPT_5_6_TERRA", "gpt-5.6-terra"),
       plain("GPT_5_6_LUNA", "gpt-5.6-luna"),
       plain("GPT_5_6_CYBER", "gpt-5.6-cyber"),
       plain("GPT_5_6", "gpt-5.6"),
       plain("GPT_5_5_PRO", "gpt-5.5-pro"),
       plain("GPT_5_5", "gpt-5.5"),
       plain("GPT_5_4", "gpt-5.4"),
       plain("GPT_5_4_PRO", "gpt-5.4-pro"),
       plain("GPT_5_3_CHAT", "gpt-5.3-chat-latest"),
       plain("GPT_5_3_CODEX", "gpt-5.3-codex"),
       plain("GPT_5_2", "gpt-5.2"),
       plain("GPT_5_2_PRO", "gpt-5.2-pro"),
       plain("GPT_5_2_CHAT", "gpt-5.2-chat-latest"),
       plain("GPT_5_2_CODEX", "gpt-5.2-codex"),
       plain("GPT_5_1", "gpt-5.1"),
       plain("GPT_5_1_CHAT", "gpt-5.1-chat-latest"),
       plain("GPT_5_1_CODEX", "gpt-5.1-codex"),
       plain("GPT_5_1_CODEX_MAX", "gpt-5.1-codex-max"),
       plain("GPT_5_1_CODEX_MINI", "gpt-5.1-codex-mini"),
       plain("GPT_5", "gpt-5"),
       plain("GPT_5_PRO", "gpt-5-pro"),
       plain("GPT_5_MINI", "gpt-5-mini"),
       plain("GPT_5_NANO", "gpt-5-nano"),
       plain("GPT_5_CHAT", "gpt-5-chat-latest"),
       plain("GPT_5_CODEX", "gpt-5-codex"),
       plain("GPT_4_1", "gpt-4.1"),
       plain("GPT_4_1_MINI", "gpt-4.1-mini"),
       plain("GPT_4_1_NANO", "gpt-4.1-nano"),
       plain("GPT_4O", "gpt-4o"),
       plain("GPT_4O_MINI", "gpt-4o-mini"),
       plain("O4_MINI", "o4-mini"),
       plain("O4_MINI_DEEP_RESEARCH", "o4-mini-deep-research"),
       plain("O3", "o3"),
       plain("O3_PRO", "o3-pro"),
       plain("O3_MINI", "o3-mini"),
       plain("O3_DEEP_RESEARCH", "o3-deep-research"),
       plain("O1", "o1"),
       plain("O1_PRO", "o1-pro"),
       plain("O1_MINI", "o1-mini")});
}

}  // namespace inference::model
