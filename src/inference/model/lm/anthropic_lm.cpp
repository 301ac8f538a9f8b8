// ravu_inference.model.lm.anthropic_lm: the Anthropic language model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the Anthropic language model table, with current names first and retired ones last. A
// retired entry gives its date as year, month and day, so 2026, 8, 1 is the first of August. It
// still yields its model name when read; the date only shapes the warning.
void init_anthropic_lm() {
  define_table(
      {"ravu_inference.model.lm.anthropic_lm", "AnthropicLM", "Anthropic", "AnthropicLMInvoker",
       "CLAUDE_SONNET_4_6"},
      {plain("CLAUDE_OPUS_5", "claude-opus-5"), plain("CLAUDE_SONNET_5", "claude-sonnet-5"),
       plain("CLAUDE_MYTHOS_5", "claude-mythos-5"), plain("CLAUDE_FABLE_5", "claude-fable-5"),
       plain("CLAUDE_OPUS_4_8", "claude-opus-4-8"), plain("CLAUDE_OPUS_4_7", "claude-opus-4-7"),
       plain("CLAUDE_OPUS_4_6", "claude-opus-4-6"), plain("CLAUDE_SONNET_4_6", "claude-sonnet-4-6"),
       plain("CLAUDE_OPUS_4_5", "claude-opus-4-5"), plain("CLAUDE_SONNET_4_5", "claude-sonnet-4-5"),
       plain("CLAUDE_HAIKU_4_5", "claude-haiku-4-5"),
       retired("CLAUDE_OPUS_4_1", "claude-opus-4-1", 2026, 8, 1),
       retired("CLAUDE_OPUS_4", "claude-opus-4-0", 2026, 6, 15),
       retired("CLAUDE_SONNET_4", "claude-sonnet-4-0", 2026, 6, 15)});
}

}  // namespace inference::model
