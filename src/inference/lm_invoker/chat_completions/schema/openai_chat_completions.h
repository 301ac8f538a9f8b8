// The wire vocabulary of the OpenAI Chat Completions API: every key, part type and client
// option the Chat Completions invokers write or read. The Python module
// ravu_inference.lm_invoker.schema.openai_chat_completions is built from these same lists.
#pragma once

#include <string_view>

// Holds the wire strings as macro lists that take another macro X and apply it to each entry. Here
// they expand to string_view constants in three nested namespaces, and the implementation unit
// expands them again into Python classes, so an added entry appears on both sides. The first
// argument must be a valid C++ identifier, while the second is the exact wire text, which is why
// DEFS can stand for "$defs".
#define RAVU_CHAT_COMPLETIONS_KEYS(X) \
  X(API_KEY, "api_key") \
  X(BASE_URL, "base_url") \
  X(TIMEOUT, "timeout") \
  X(MAX_RETRIES, "max_retries") \
  X(CLIENT_KWARGS, "client_kwargs") \
  X(TOOLS, "tools") \
  X(RESPONSE_FORMAT, "response_format") \
  X(REASONING_EFFORT, "reasoning_effort") \
  X(STREAM_OPTIONS, "stream_options") \
  X(INCLUDE_USAGE, "include_usage") \
  X(TYPE, "type") \
  X(FUNCTION, "function") \
  X(NAME, "name") \
  X(DESCRIPTION, "description") \
  X(PARAMETERS, "parameters") \
  X(JSON_SCHEMA, "json_schema") \
  X(STRICT, "strict") \
  X(SCHEMA, "schema") \
  X(TITLE, "title") \
  X(DEFS, "$defs") \
  X(PROPERTIES, "properties") \
  X(ANY_OF, "anyOf") \
  X(ONE_OF, "oneOf") \
  X(ROLE, "role") \
  X(CONTENT, "content") \
  X(TOOL_CALLS, "tool_calls") \
  X(TOOL_CALL_ID, "tool_call_id") \
  X(ID, "id") \
  X(ARGUMENTS, "arguments") \
  X(REASONING_CONTENT, "reasoning_content") \
  X(REASONING, "reasoning") \
  X(TEXT, "text") \
  X(REFUSAL, "refusal") \
  X(IMAGE_URL, "image_url") \
  X(VIDEO_URL, "video_url") \
  X(AUDIO_URL, "audio_url") \
  X(URL, "url") \
  X(INPUT_AUDIO, "input_audio") \
  X(DATA, "data") \
  X(FORMAT, "format") \
  X(FILE, "file") \
  X(FILE_DATA, "file_data") \
  X(FILENAME, "filename") \
  X(FINISH_REASON, "finish_reason") \
  X(USAGE, "usage") \
  X(CACHED_TOKENS, "cached_tokens") \
  X(CACHE_WRITE_TOKENS, "cache_write_tokens") \
  X(PROVIDER, "provider") \
  X(IS_BYOK, "is_byok") \
  X(ERROR, "error") \
  X(MESSAGE, "message") \
  X(CODE, "code") \
  X(RAW_RESPONSE, "raw_response")

// Names such as TEXT and FUNCTION also occur among the keys; the separate namespaces keep
// key::TEXT and input_type::TEXT apart. Each entry but the last must end in a backslash, or the
// list stops there.
#define RAVU_CHAT_COMPLETIONS_INPUT_TYPES(X) \
  X(TEXT, "text") \
  X(IMAGE_URL, "image_url") \
  X(VIDEO_URL, "video_url") \
  X(AUDIO_URL, "audio_url") \
  X(INPUT_AUDIO, "input_audio") \
  X(FILE, "file") \
  X(FUNCTION, "function") \
  X(TOOL, "tool") \
  X(REASONING, "reasoning") \
  X(JSON_SCHEMA, "json_schema") \
  X(STRING, "string")

// Kept as a list despite its single entry, so it expands through the same macros as the other two.
#define RAVU_CHAT_COMPLETIONS_OUTPUT_TYPES(X) X(INVALID, "invalid")

namespace inference::lm_invoker::openai_chat_completions {

// `inline` lets each unit that includes the header share one definition of a constant. The views
// point at string literals, so they stay valid for the whole run.
#define RAVU_CHAT_COMPLETIONS_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_CHAT_COMPLETIONS_KEYS(RAVU_CHAT_COMPLETIONS_CONSTANT) }
namespace input_type { RAVU_CHAT_COMPLETIONS_INPUT_TYPES(RAVU_CHAT_COMPLETIONS_CONSTANT) }
namespace output_type { RAVU_CHAT_COMPLETIONS_OUTPUT_TYPES(RAVU_CHAT_COMPLETIONS_CONSTANT) }
#undef RAVU_CHAT_COMPLETIONS_CONSTANT

// Defines the Python module ravu_inference.lm_invoker.schema.openai_chat_completions.
void init_schema_module();

}  // namespace inference::lm_invoker::openai_chat_completions
