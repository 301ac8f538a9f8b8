// The wire vocabulary of the DeepSeek API beyond the Chat Completions one: the thinking
// switch, the forced schema tool and the cache-hit usage field. The Python module
// ravu_inference.lm_invoker.schema.deepseek is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_DEEPSEEK_KEYS(X) \
  X(API_KEY, "api_key") \
  X(BASE_URL, "base_url") \
  X(EXTRA_BODY, "extra_body") \
  X(FINISH_REASON, "finish_reason") \
  X(FUNCTION, "function") \
  X(MAX_RETRIES, "max_retries") \
  X(NAME, "name") \
  X(PROMPT_CACHE_HIT_TOKENS, "prompt_cache_hit_tokens") \
  X(REASONING_EFFORT, "reasoning_effort") \
  X(THINKING, "thinking") \
  X(TIMEOUT, "timeout") \
  X(TOOLS, "tools") \
  X(TOOL_CHOICE, "tool_choice") \
  X(TYPE, "type") \
  X(USAGE, "usage")

#define RAVU_DEEPSEEK_INPUT_TYPES(X) \
  X(DISABLED, "disabled") \
  X(ENABLED, "enabled") \
  X(FUNCTION, "function")

namespace inference::lm_invoker::deepseek {

#define RAVU_DEEPSEEK_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_DEEPSEEK_KEYS(RAVU_DEEPSEEK_CONSTANT) }
namespace input_type { RAVU_DEEPSEEK_INPUT_TYPES(RAVU_DEEPSEEK_CONSTANT) }
#undef RAVU_DEEPSEEK_CONSTANT

// Defines the Python module ravu_inference.lm_invoker.schema.deepseek.
void init_schema_module();

}  // namespace inference::lm_invoker::deepseek
