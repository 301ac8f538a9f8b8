// The wire vocabulary of the Google embedding invoker. The Python module
// ravu_inference.em_invoker.schema.google is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_EM_GOOGLE_KEY(X) \
  X(API_KEY, "api_key") \
  X(CREDENTIALS, "credentials") \
  X(HTTP_OPTIONS, "http_options") \
  X(LOCATION, "location") \
  X(PROJECT, "project") \
  X(TIMEOUT, "timeout") \
  X(VERTEXAI, "vertexai")

namespace inference::em_invoker::google_schema {

#define RAVU_EM_GOOGLE_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_GOOGLE_KEY(RAVU_EM_GOOGLE_CONSTANT) }
#undef RAVU_EM_GOOGLE_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.google.
void init_schema_module();

}  // namespace inference::em_invoker::google_schema
