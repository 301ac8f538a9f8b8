// The wire vocabulary of the Cohere embedding invoker. The Python module
// ravu_inference.em_invoker.schema.cohere is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_EM_COHERE_KEY(X) \
  X(BASE_URL, "base_url") \
  X(IMAGE_URL, "image_url") \
  X(INPUT_TYPE, "input_type") \
  X(MAX_RETRIES, "max_retries") \
  X(MODEL, "model") \
  X(TIMEOUT, "timeout") \
  X(TRUNCATE, "truncate") \
  X(TYPE, "type") \
  X(URL, "url")

#define RAVU_EM_COHERE_COHERE_INPUT_TYPE(X) \
  X(CLASSIFICATION, "classification") \
  X(CLUSTERING, "clustering") \
  X(IMAGE, "image") \
  X(SEARCH_DOCUMENT, "search_document") \
  X(SEARCH_QUERY, "search_query")

namespace inference::em_invoker::cohere_schema {

#define RAVU_EM_COHERE_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_COHERE_KEY(RAVU_EM_COHERE_CONSTANT) }
namespace cohere_input_type { RAVU_EM_COHERE_COHERE_INPUT_TYPE(RAVU_EM_COHERE_CONSTANT) }
#undef RAVU_EM_COHERE_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.cohere.
void init_schema_module();

}  // namespace inference::em_invoker::cohere_schema
