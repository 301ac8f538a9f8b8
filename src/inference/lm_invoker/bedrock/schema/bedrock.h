// The wire vocabulary of the Bedrock Converse API: every key, content type and stream
// event the Bedrock invoker writes or reads. The Python module
// ravu_inference.lm_invoker.schema.bedrock is built from these same lists.
#pragma once

#include <string_view>

// Each X(name, value) entry is expanded twice: into a C++ constant in namespace key below and into
// a member of the Python class Key. A name must therefore be a valid identifier and occur once per
// list. The value is spelled out because it can't be derived from the name: most are camelCase,
// but HTTP_STATUS_CODE is "HTTPStatusCode" and RESPONSE_METADATA is "ResponseMetadata".
#define RAVU_BEDROCK_KEYS(X) \
  X(BYTES, "bytes") \
  X(CACHE_READ_INPUT_TOKENS, "cacheReadInputTokens") \
  X(CACHE_WRITE_INPUT_TOKENS, "cacheWriteInputTokens") \
  X(CONTENT, "content") \
  X(DELTA, "delta") \
  X(DESCRIPTION, "description") \
  X(ERROR, "error") \
  X(CODE, "code") \
  X(FORMAT, "format") \
  X(FUNCTION, "function") \
  X(HTTP_STATUS_CODE, "HTTPStatusCode") \
  X(INPUT, "input") \
  X(INPUT_SCHEMA, "inputSchema") \
  X(INPUT_TOKENS, "inputTokens") \
  X(JSON, "json") \
  X(MESSAGE, "message") \
  X(NAME, "name") \
  X(RESPONSE, "response") \
  X(OUTPUT, "output") \
  X(OUTPUT_TOKENS, "outputTokens") \
  X(PARAMETERS, "parameters") \
  X(RESPONSE_METADATA, "ResponseMetadata") \
  X(ROLE, "role") \
  X(SOURCE, "source") \
  X(START, "start") \
  X(STOP_REASON, "stopReason") \
  X(STREAM, "stream") \
  X(SYSTEM, "system") \
  X(TEXT, "text") \
  X(TOOL, "tool") \
  X(TOOLS, "tools") \
  X(TOOL_CHOICE, "toolChoice") \
  X(TOOL_CONFIG, "toolConfig") \
  X(TOOL_SPEC, "toolSpec") \
  X(TOOL_USE_ID, "toolUseId") \
  X(USAGE, "usage")

#define RAVU_BEDROCK_INPUT_TYPES(X) \
  X(TEXT, "text") \
  X(TOOL_RESULT, "toolResult") \
  X(TOOL_USE, "toolUse")

// TEXT and TOOL_USE also stand in the input list with the same values; separate namespaces keep
// the two sets from clashing.
#define RAVU_BEDROCK_OUTPUT_TYPES(X) \
  X(CONTENT_BLOCK_START, "contentBlockStart") \
  X(CONTENT_BLOCK_DELTA, "contentBlockDelta") \
  X(CONTENT_BLOCK_STOP, "contentBlockStop") \
  X(MESSAGE_STOP, "messageStop") \
  X(METADATA, "metadata") \
  X(TEXT, "text") \
  X(TOOL_USE, "toolUse")

namespace inference::lm_invoker::bedrock {

// TOOL_USE_ID, for instance, becomes key::TOOL_USE_ID, a view of the literal "toolUseId". `inline`
// lets every translation unit include the definitions without duplicate symbols.
#define RAVU_BEDROCK_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_BEDROCK_KEYS(RAVU_BEDROCK_CONSTANT) }
namespace input_type { RAVU_BEDROCK_INPUT_TYPES(RAVU_BEDROCK_CONSTANT) }
namespace output_type { RAVU_BEDROCK_OUTPUT_TYPES(RAVU_BEDROCK_CONSTANT) }
#undef RAVU_BEDROCK_CONSTANT

// Defines the Python module ravu_inference.lm_invoker.schema.bedrock.
void init_schema_module();

}  // namespace inference::lm_invoker::bedrock
