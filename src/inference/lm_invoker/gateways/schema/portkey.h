// The wire vocabulary of the Portkey gateway. The Python module
// ravu_inference.lm_invoker.schema.portkey is built from these same lists.
#pragma once

#include <string_view>

// Keeps each wire name and its value in one place, as lists that apply a macro X to their entries.
// This header expands two of them into string_view constants, and the Python classes come from the
// same lists, so one edit changes both sides.
#define RAVU_PORTKEY_KEYS(X) \
  X(AUTHORIZATION, "Authorization") \
  X(BUDGET_TOKENS, "budget_tokens") \
  X(CONTENT, "content") \
  X(CONTENT_BLOCKS, "content_blocks") \
  X(DELTA, "delta") \
  X(MAX_RETRIES, "max_retries") \
  X(MODEL, "model") \
  X(RESPONSE_FORMAT, "response_format") \
  X(THINKING, "thinking") \
  X(TOOLS, "tools") \
  X(TYPE, "type") \
  X(USAGE, "usage")

#define RAVU_PORTKEY_INPUT_TYPES(X) X(ENABLED, "enabled")

#define RAVU_PORTKEY_AUTH_CONFIGS(X) \
  X(CONFIG, "config") \
  X(PROVIDER_AUTH, "provider_auth") \
  X(PROVIDER_CUSTOM_HOST, "provider_custom_host")

namespace inference::lm_invoker::portkey {

// X(MODEL, "model") yields key::MODEL == "model"; the auth config list gets no C++ constants here.
#define RAVU_PORTKEY_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_PORTKEY_KEYS(RAVU_PORTKEY_CONSTANT) }
namespace input_type { RAVU_PORTKEY_INPUT_TYPES(RAVU_PORTKEY_CONSTANT) }
#undef RAVU_PORTKEY_CONSTANT

void init_schema_module();  // ravu_inference.lm_invoker.schema.portkey

}  // namespace inference::lm_invoker::portkey
