// The wire vocabulary of the Anthropic Messages API: the request keys, beta names, tool
// and block types, stream event types and batch states the invoker and the Anthropic
// operations write or read. The Python module ravu_inference.lm_invoker.schema.anthropic
// is built from these same lists.
#pragma once

#include <string_view>

// The list takes a macro X and applies it to each entry, so one line here gives both a C++
// constant and a Python one. Names must be unique within the list, because they become variables
// of a single namespace. Every entry but the last needs its trailing backslash, or the list ends
// early.
#define RAVU_ANTHROPIC_KEYS(X) \
  X(ALLOWED_CALLERS, "allowed_callers") \
  X(API_KEY, "api_key") \
  X(BETAS, "betas") \
  X(BUDGET_TOKENS, "budget_tokens") \
  X(CACHE_CONTROL, "cache_control") \
  X(CITED_TEXT, "cited_text") \
  X(CONTAINER, "container") \
  X(CONTENT, "content") \
  X(DATA, "data") \
  X(DESCRIPTION, "description") \
  X(DISPLAY, "display") \
  X(ENCRYPTED, "encrypted") \
  X(EXTRA_BODY, "extra_body") \
  X(EXTRA_HEADERS, "extra_headers") \
  X(EXTRA_PARAMS, "extra_params") \
  X(EXTRA_QUERY, "extra_query") \
  X(FILE_ID, "file_id") \
  X(FILENAME, "filename") \
  X(ID, "id") \
  X(INPUT, "input") \
  X(INPUT_SCHEMA, "input_schema") \
  X(MAX_RETRIES, "max_retries") \
  X(MEDIA_TYPE, "media_type") \
  X(MAX_TOKENS, "max_tokens") \
  X(MIME_TYPE, "mime_type") \
  X(NAME, "name") \
  X(OUTPUT_TEXT, "output_text") \
  X(OUTPUT_CONFIG, "output_config") \
  X(EFFORT, "effort") \
  X(PARAMETERS, "parameters") \
  X(PROVIDER, "provider") \
  X(REQUESTS, "requests") \
  X(ROLE, "role") \
  X(SIGNATURE, "signature") \
  X(SKILLS, "skills") \
  X(SKILL_ID, "skill_id") \
  X(SKILL_TYPE, "skill_type") \
  X(SOURCE, "source") \
  X(STATUS, "status") \
  X(STOP_REASON, "stop_reason") \
  X(SYSTEM, "system") \
  X(TIMEOUT, "timeout") \
  X(THINKING, "thinking") \
  X(TOOLS, "tools") \
  X(TOOL_CHOICE, "tool_choice") \
  X(TOOL_USE_ID, "tool_use_id") \
  X(TEXT, "text") \
  X(TYPE, "type") \
  X(URL, "url") \
  X(VERSION, "version")

// TEXT, THINKING and URL also stand in the key list; the separate namespaces keep them apart, as
// key::TEXT and input_type::TEXT. The beta header values are spelled with hyphens and the dated
// tool types with underscores, so one cannot stand in for the other.
#define RAVU_ANTHROPIC_INPUT_TYPES(X) \
  X(ADAPTIVE, "adaptive") \
  X(BASE64, "base64") \
  X(CODE_EXECUTION, "code_execution") \
  X(CODE_EXECUTION_BETA_HEADER, "code-execution-2025-08-25") \
  X(CODE_EXECUTION_TOOL_TYPE, "code_execution_20250825") \
  X(ENABLED, "enabled") \
  X(EPHEMERAL, "ephemeral") \
  X(FILE, "file") \
  X(FILES_API_BETA_HEADER, "files-api-2025-04-14") \
  X(REDACTED_THINKING, "redacted_thinking") \
  X(SKILLS_BETA_HEADER, "skills-2025-10-02") \
  X(SUMMARIZED, "summarized") \
  X(TEXT, "text") \
  X(THINKING, "thinking") \
  X(TOOL, "tool") \
  X(TOOL_RESULT, "tool_result") \
  X(TOOL_USE, "tool_use") \
  X(URL, "url") \
  X(WEB_SEARCH, "web_search") \
  X(WEB_SEARCH_TOOL_TYPE, "web_search_20260209")

// REDACTED_THINKING, TEXT, THINKING and TOOL_USE repeat entries of the input types with the same
// values, so a change to one of them belongs in both lists.
#define RAVU_ANTHROPIC_OUTPUT_TYPES(X) \
  X(BASH_CODE_EXECUTION_TOOL_RESULT, "bash_code_execution_tool_result") \
  X(CANCELING, "canceling") \
  X(CONTENT_BLOCK_DELTA, "content_block_delta") \
  X(CONTENT_BLOCK_START, "content_block_start") \
  X(CONTENT_BLOCK_STOP, "content_block_stop") \
  X(ENDED, "ended") \
  X(ERRORED, "errored") \
  X(IN_PROGRESS, "in_progress") \
  X(INPUT_JSON_DELTA, "input_json_delta") \
  X(MESSAGE_STOP, "message_stop") \
  X(REDACTED_THINKING, "redacted_thinking") \
  X(SERVER_TOOL_USE, "server_tool_use") \
  X(SUCCEEDED, "succeeded") \
  X(TEXT, "text") \
  X(TEXT_DELTA, "text_delta") \
  X(THINKING, "thinking") \
  X(THINKING_DELTA, "thinking_delta") \
  X(TOOL_USE, "tool_use")

namespace inference::lm_invoker::anthropic {

// X(BUDGET_TOKENS, "budget_tokens") becomes the constant key::BUDGET_TOKENS. Being inline, it is
// one entity across all the sources that include this header, and its view points at a literal
// that lives as long as the program. This helper is undefined after use, while the lists stay
// defined because the schema module expands them again.
#define RAVU_ANTHROPIC_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_ANTHROPIC_KEYS(RAVU_ANTHROPIC_CONSTANT) }
namespace input_type { RAVU_ANTHROPIC_INPUT_TYPES(RAVU_ANTHROPIC_CONSTANT) }
namespace output_type { RAVU_ANTHROPIC_OUTPUT_TYPES(RAVU_ANTHROPIC_CONSTANT) }
#undef RAVU_ANTHROPIC_CONSTANT

// Defines the Python module ravu_inference.lm_invoker.schema.anthropic.
void init_schema_module();

}  // namespace inference::lm_invoker::anthropic
