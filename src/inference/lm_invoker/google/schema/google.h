// The wire vocabulary of the Google Gen AI service: the keys, roles and batch job states
// the Google invoker and the Google operations use. The Python module
// ravu_inference.lm_invoker.schema.google is built from these same lists.
#pragma once

#define RAVU_GOOGLE_KEYS(X) \
  X(ADDITIONAL_PROPERTIES, "additionalProperties") \
  X(AUTOMATIC_FUNCTION_CALLING, "automatic_function_calling") \
  X(CODE_EXECUTION, "code_execution") \
  X(CONTENT, "content") \
  X(DATA_STORES, "data_stores") \
  X(DEFS, "$defs") \
  X(DISABLE, "disable") \
  X(EXTRA_PARAMS, "extra_params") \
  X(FILE_SEARCH, "file_search") \
  X(FINISH_MESSAGE, "finish_message") \
  X(FINISH_REASON, "finish_reason") \
  X(FUNCTION, "function") \
  X(FUNCTION_DECLARATIONS, "function_declarations") \
  X(HTTP_OPTIONS, "http_options") \
  X(GOOGLE_SEARCH, "google_search") \
  X(ID, "id") \
  X(NAME, "name") \
  X(STATUS, "status") \
  X(SYSTEM_INSTRUCTION, "system_instruction") \
  X(TEXT, "text") \
  X(THINKING_CONFIG, "thinking_config") \
  X(THINKING_LEVEL, "thinking_level") \
  X(INCLUDE_THOUGHTS, "include_thoughts") \
  X(TIMEOUT, "timeout") \
  X(TOOLS, "tools") \
  X(RESPONSE_SCHEMA, "response_schema") \
  X(RESPONSE_MIME_TYPE, "response_mime_type") \
  X(URI, "uri") \
  X(VERTEXAI, "vertexai") \
  X(CUSTOM_REQUEST_IDS, "custom_request_ids")

#define RAVU_GOOGLE_INPUT_TYPES(X) \
  X(APPLICATION_JSON, "application/json") \
  X(MODEL, "model") \
  X(USER, "user")

#define RAVU_GOOGLE_JOB_STATES(X) \
  X(CANCELLED, "CANCELLED") \
  X(EXPIRED, "EXPIRED") \
  X(FAILED, "FAILED") \
  X(PENDING, "PENDING") \
  X(RUNNING, "RUNNING") \
  X(SUCCEEDED, "SUCCEEDED")

namespace inference::lm_invoker::google {

#define RAVU_GOOGLE_CONSTANT(name, value) inline constexpr const char* name = value;
namespace key {
RAVU_GOOGLE_KEYS(RAVU_GOOGLE_CONSTANT)
}
namespace input_type {
RAVU_GOOGLE_INPUT_TYPES(RAVU_GOOGLE_CONSTANT)
}
#undef RAVU_GOOGLE_CONSTANT

void init_schema_module();  // ravu_inference.lm_invoker.schema.google

}  // namespace inference::lm_invoker::google
