// The wire vocabulary of the OpenAI Responses API: every key, item type, stream event
// type and status the invoker writes or reads. The Python module
// ravu_inference.lm_invoker.schema.openai is built from these same lists.
#pragma once

#include <string_view>

// Holds the wire strings as macro lists that take another macro X and apply it to each entry. At
// the end of the header four lists are expanded into string_view constants, each list in a
// namespace of its own; the batch and file upload lists get no C++ constants here. A name must be
// unique within its list, but may recur across lists with another text: COMPLETED is
// "response.completed" in output_type and "completed" in response_status. Adding an entry to a
// list adds it to every expansion of that list, Python's included.
#define RAVU_OPENAI_KEYS(X) \
  X(API_KEY, "api_key") \
  X(BASE_URL, "base_url") \
  X(TIMEOUT, "timeout") \
  X(MAX_RETRIES, "max_retries") \
  X(MODEL, "model") \
  X(INPUT, "input") \
  X(INSTRUCTIONS, "instructions") \
  X(TOOLS, "tools") \
  X(TEXT, "text") \
  X(FORMAT, "format") \
  X(REASONING, "reasoning") \
  X(EFFORT, "effort") \
  X(SUMMARY, "summary") \
  X(INCLUDE, "include") \
  X(MCP_CONNECTOR_AUTH_KWARGS, "mcp_connector_auth_kwargs") \
  X(TYPE, "type") \
  X(NAME, "name") \
  X(STRICT, "strict") \
  X(SCHEMA, "schema") \
  X(JSON_SCHEMA, "json_schema") \
  X(DEFS, "$defs") \
  X(TITLE, "title") \
  X(DEFAULT, "default") \
  X(ROLE, "role") \
  X(CONTENT, "content") \
  X(ID, "id") \
  X(IMAGE_URL, "image_url") \
  X(FILE_DATA, "file_data") \
  X(FILE_ID, "file_id") \
  X(FILE_URL, "file_url") \
  X(FILENAME, "filename") \
  X(DETAIL, "detail") \
  X(CALL_ID, "call_id") \
  X(ARGUMENTS, "arguments") \
  X(OUTPUT, "output") \
  X(DESCRIPTION, "description") \
  X(PARAMETERS, "parameters") \
  X(CONTAINER, "container") \
  X(VECTOR_STORE_IDS, "vector_store_ids") \
  X(SERVER_LABEL, "server_label") \
  X(SERVER_URL, "server_url") \
  X(AUTHORIZATION, "authorization") \
  X(CONNECTOR_ID, "connector_id") \
  X(REQUIRE_APPROVAL, "require_approval") \
  X(ALLOWED_TOOLS, "allowed_tools") \
  X(AUTH, "auth") \
  X(URL, "url") \
  X(EXTRA_PARAMS, "extra_params") \
  X(DATA_STORES, "data_stores") \
  X(OUTPUTS, "outputs") \
  X(ANNOTATIONS, "annotations") \
  X(REFUSAL, "refusal") \
  X(STATUS, "status") \
  X(INCOMPLETE_DETAILS, "incomplete_details") \
  X(REASON, "reason") \
  X(USAGE, "usage") \
  X(ERROR, "error") \
  X(MESSAGE, "message") \
  X(CODE, "code") \
  X(STATUS_CODE, "status_code") \
  X(CUSTOM_ID, "custom_id") \
  X(METHOD, "method") \
  X(METHOD_POST, "POST") \
  X(BODY, "body") \
  X(RESPONSE, "response")

// Besides item and tool types this list holds setting values such as "auto", "never" and
// "detailed". Some entries share name and text with another list, as REASONING does in the key and
// output lists, so uses should name the namespace they mean.
#define RAVU_OPENAI_INPUT_TYPES(X) \
  X(INPUT_TEXT, "input_text") \
  X(OUTPUT_TEXT, "output_text") \
  X(INPUT_IMAGE, "input_image") \
  X(INPUT_FILE, "input_file") \
  X(FUNCTION_CALL, "function_call") \
  X(FUNCTION_CALL_OUTPUT, "function_call_output") \
  X(REASONING, "reasoning") \
  X(SUMMARY_TEXT, "summary_text") \
  X(JSON_SCHEMA, "json_schema") \
  X(FUNCTION, "function") \
  X(CODE_INTERPRETER, "code_interpreter") \
  X(FILE_SEARCH, "file_search") \
  X(IMAGE_GENERATION, "image_generation") \
  X(MCP, "mcp") \
  X(WEB_SEARCH, "web_search") \
  X(AUTO, "auto") \
  X(NEVER, "never") \
  X(DETAILED, "detailed") \
  X(CODE_INTERPRETER_CALL_OUTPUTS, "code_interpreter_call.outputs") \
  X(USER_DATA, "user_data")

// Two kinds of type share this list: output items, with bare names such as "mcp_call", and stream
// events, mostly prefixed "response.". The C++ names follow the role of an event and not its wire
// text: TEXT_ADDED is a content part event while TEXT_DELTA is an output text event, and
// REASONING_DONE marks the end of the summary part, not of its text. The stream reader compares
// these strings exactly.
#define RAVU_OPENAI_OUTPUT_TYPES(X) \
  X(MESSAGE, "message") \
  X(REFUSAL, "refusal") \
  X(FUNCTION_CALL, "function_call") \
  X(REASONING, "reasoning") \
  X(IMAGE_GENERATION_CALL, "image_generation_call") \
  X(IMAGE, "image") \
  X(CODE_INTERPRETER_CALL, "code_interpreter_call") \
  X(MCP_CALL, "mcp_call") \
  X(MCP_LIST_TOOLS, "mcp_list_tools") \
  X(WEB_SEARCH_CALL, "web_search_call") \
  X(ERROR, "error") \
  X(TEXT_ADDED, "response.content_part.added") \
  X(TEXT_DELTA, "response.output_text.delta") \
  X(TEXT_DONE, "response.output_text.done") \
  X(REASONING_ADDED, "response.reasoning_summary_part.added") \
  X(REASONING_DELTA, "response.reasoning_summary_text.delta") \
  X(REASONING_DONE, "response.reasoning_summary_part.done") \
  X(CODE_INTERPRETER_CALL_IN_PROGRESS, "response.code_interpreter_call.in_progress") \
  X(CODE_INTERPRETER_CALL_DELTA, "response.code_interpreter_call_code.delta") \
  X(CODE_INTERPRETER_CALL_DONE, "response.code_interpreter_call_code.done") \
  X(ITEM_DONE, "response.output_item.done") \
  X(COMPLETED, "response.completed") \
  X(FAILED, "response.failed") \
  X(INCOMPLETE, "response.incomplete")

// These are the values of a status member; the stream events that report the same outcomes are the
// "response." entries of the output list.
#define RAVU_OPENAI_RESPONSE_STATUSES(X) \
  X(COMPLETED, "completed") \
  X(FAILED, "failed") \
  X(INCOMPLETE, "incomplete")

// "cancelled" and "cancelling" are spelled with a double l here, unlike the "canceling" that the
// Anthropic batch status table uses. The two vocabularies cannot be swapped.
#define RAVU_OPENAI_BATCH_STATUSES(X) \
  X(CANCELLED, "cancelled") \
  X(CANCELLING, "cancelling") \
  X(COMPLETED, "completed") \
  X(EXPIRED, "expired") \
  X(FAILED, "failed") \
  X(FINALIZING, "finalizing") \
  X(IN_PROGRESS, "in_progress") \
  X(VALIDATING, "validating")

// This list becomes a string enum in Python, so its members compare equal to the plain status
// text.
#define RAVU_OPENAI_FILE_UPLOAD_STATUSES(X) \
  X(IN_PROGRESS, "in_progress") \
  X(COMPLETED, "completed") \
  X(FAILED, "failed") \
  X(CANCELLED, "cancelled")

namespace inference::lm_invoker::openai {

// X(TYPE, "type") becomes `inline constexpr std::string_view TYPE = "type";`. Being inline, the
// constant may be defined in each source that includes the header, and its view points at a
// literal, which lives as long as the program.
#define RAVU_OPENAI_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_OPENAI_KEYS(RAVU_OPENAI_CONSTANT) }
namespace input_type { RAVU_OPENAI_INPUT_TYPES(RAVU_OPENAI_CONSTANT) }
namespace output_type { RAVU_OPENAI_OUTPUT_TYPES(RAVU_OPENAI_CONSTANT) }
namespace response_status { RAVU_OPENAI_RESPONSE_STATUSES(RAVU_OPENAI_CONSTANT) }
#undef RAVU_OPENAI_CONSTANT

// Defines the Python module ravu_inference.lm_invoker.schema.openai.
void init_schema_module();

}  // namespace inference::lm_invoker::openai
