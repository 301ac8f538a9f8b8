// The wire vocabulary of OpenRouter beyond the Chat Completions one: routing
// preferences, its web search server tool and annotations. The Python module
// ravu_inference.lm_invoker.schema.openrouter is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_OPENROUTER_KEYS(X) \
  X(API_KEY, "api_key") \
  X(ANNOTATIONS, "annotations") \
  X(PARAMETERS, "parameters") \
  X(BASE_URL, "base_url") \
  X(DELTA, "delta") \
  X(EXTRA_BODY, "extra_body") \
  X(MAX_RETRIES, "max_retries") \
  X(MESSAGE, "message") \
  X(ORDER, "order") \
  X(PROVIDER, "provider") \
  X(TOOLS, "tools") \
  X(TIMEOUT, "timeout") \
  X(TYPE, "type")

#define RAVU_OPENROUTER_INPUT_TYPES(X) X(WEB_SEARCH, "openrouter:web_search")

namespace inference::lm_invoker::openrouter {

#define RAVU_OPENROUTER_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_OPENROUTER_KEYS(RAVU_OPENROUTER_CONSTANT) }
namespace input_type { RAVU_OPENROUTER_INPUT_TYPES(RAVU_OPENROUTER_CONSTANT) }
#undef RAVU_OPENROUTER_CONSTANT

// Defines the Python module ravu_inference.lm_invoker.schema.openrouter.
void init_schema_module();

}  // namespace inference::lm_invoker::openrouter
