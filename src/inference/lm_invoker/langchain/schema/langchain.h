// The wire vocabulary of LangChain's message and result objects as the LangChain invoker
// reads and writes them. The Python module ravu_inference.lm_invoker.schema.langchain is
// built from these same lists.
#pragma once

#include <string_view>

#define RAVU_LANGCHAIN_KEYS(X) \
  X(ARGS, "args") \
  X(ERROR_CODE, "error_code") \
  X(FINISH_REASON, "finish_reason") \
  X(ID, "id") \
  X(IMAGE_URL, "image_url") \
  X(INPUT_TOKEN_DETAILS, "input_token_details") \
  X(INPUT_TOKENS, "input_tokens") \
  X(MAX_RETRIES, "max_retries") \
  X(NAME, "name") \
  X(OUTPUT_TOKENS, "output_tokens") \
  X(OUTPUT_TOKEN_DETAILS, "output_token_details") \
  X(CACHE_CREATION, "cache_creation") \
  X(CACHE_READ, "cache_read") \
  X(PARSED, "parsed") \
  X(RAW, "raw") \
  X(REASONING, "reasoning") \
  X(TEXT, "text") \
  X(TIMEOUT, "timeout") \
  X(TYPE, "type") \
  X(URL, "url")

#define RAVU_LANGCHAIN_INPUT_TYPES(X) \
  X(IMAGE_URL, "image_url") \
  X(TEXT, "text") \
  X(TOOL_CALL, "tool_call")

namespace inference::lm_invoker::langchain {

#define RAVU_LANGCHAIN_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_LANGCHAIN_KEYS(RAVU_LANGCHAIN_CONSTANT) }
namespace input_type { RAVU_LANGCHAIN_INPUT_TYPES(RAVU_LANGCHAIN_CONSTANT) }
#undef RAVU_LANGCHAIN_CONSTANT

// Defines the Python module ravu_inference.lm_invoker.schema.langchain.
void init_schema_module();

}  // namespace inference::lm_invoker::langchain
