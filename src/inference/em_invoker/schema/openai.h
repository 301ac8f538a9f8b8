// The wire vocabulary of the OpenAI embedding invoker. The Python module
// ravu_inference.em_invoker.schema.openai is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_EM_OPENAI_KEY(X) \
  X(API_KEY, "api_key") \
  X(BASE_URL, "base_url") \
  X(MAX_RETRIES, "max_retries") \
  X(MODEL, "model") \
  X(TIMEOUT, "timeout")

namespace inference::em_invoker::openai_schema {

#define RAVU_EM_OPENAI_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_OPENAI_KEY(RAVU_EM_OPENAI_CONSTANT) }
#undef RAVU_EM_OPENAI_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.openai.
void init_schema_module();

}  // namespace inference::em_invoker::openai_schema
