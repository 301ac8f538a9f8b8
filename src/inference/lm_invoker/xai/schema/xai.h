// The wire vocabulary of xAI's chat API as the xAI invoker reads and writes it. The
// Python module ravu_inference.lm_invoker.schema.xai is built from these same lists.
#pragma once

#include <string_view>

// Keeps each vocabulary as a list macro that applies a macro X, supplied by the user of the list,
// to pairs of a name and its wire text. The lists are expanded below into string constants in
// separate namespaces, and again by init_schema_module into Python classes, so a pair edited here
// changes both sides.
#define RAVU_XAI_KEYS(X) \
  X(ARGUMENTS, "arguments") \
  X(CHANNEL_OPTIONS, "channel_options") \
  X(CACHED_PROMPT_TEXT_TOKENS, "cached_prompt_text_tokens") \
  X(CITATIONS, "citations") \
  X(CODE, "code") \
  X(COMPLETION_TOKENS, "completion_tokens") \
  X(CREATED_AT, "created_at") \
  X(DELETED, "deleted") \
  X(CONTENT, "content") \
  X(FILE_ID, "file_id") \
  X(FILENAME, "filename") \
  X(FINISH_REASON, "finish_reason") \
  X(FUNCTION, "function") \
  X(ID, "id") \
  X(IMAGE_FORMAT, "image_format") \
  X(INCLUDE, "include") \
  X(MESSAGE, "message") \
  X(NAME, "name") \
  X(PROMPT_TOKENS, "prompt_tokens") \
  X(REASONING_CONTENT, "reasoning_content") \
  X(REASONING_EFFORT, "reasoning_effort") \
  X(REASONING_TOKENS, "reasoning_tokens") \
  X(RESPONSE_FORMAT, "response_format") \
  X(SEARCH_PARAMETERS, "search_parameters") \
  X(SEARCH_TYPE, "search_type") \
  X(SIZE, "size") \
  X(TEXT, "text") \
  X(TIMEOUT, "timeout") \
  X(TOOL_CALLS, "tool_calls") \
  X(TOOL_OUTPUTS, "tool_outputs") \
  X(TOOLS, "tools") \
  X(TYPE, "type") \
  X(URL, "url") \
  X(URL_CITATION, "url_citation") \
  X(USAGE, "usage") \
  X(STDOUT, "stdout") \
  X(STDERR, "stderr")

#define RAVU_XAI_INPUT_TYPES(X) \
  X(CODE_EXECUTION_CALL_OUTPUT, "code_execution_call_output") \
  X(INPUT_FILE, "input_file")

// A web search tool without a search_type counts as WEB_SEARCH; the invoker compares a given one
// with X_SEARCH.
#define RAVU_XAI_SEARCH_TYPES(X) \
  X(WEB_SEARCH, "web_search") \
  X(X_SEARCH, "x_search")

namespace inference::lm_invoker::xai {

// X(TOOLS, "tools") in the key list becomes key::TOOLS with the value "tools". The macro is
// undefined after its last use so that it does not leak into including files.
#define RAVU_XAI_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key {
RAVU_XAI_KEYS(RAVU_XAI_CONSTANT)
}  // namespace key
namespace input_type {
RAVU_XAI_INPUT_TYPES(RAVU_XAI_CONSTANT)
}  // namespace input_type
namespace search_type {
RAVU_XAI_SEARCH_TYPES(RAVU_XAI_CONSTANT)
}  // namespace search_type
#undef RAVU_XAI_CONSTANT

void init_schema_module();  // ravu_inference.lm_invoker.schema.xai

}  // namespace inference::lm_invoker::xai
