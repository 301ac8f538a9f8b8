// The wire vocabulary of the Jina embedding invoker. The Python module
// ravu_inference.em_invoker.schema.jina is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_EM_JINA_KEY(X) \
  X(DATA, "data") \
  X(EMBEDDING, "embedding") \
  X(EMBEDDINGS, "embeddings") \
  X(ERROR, "error") \
  X(IMAGE, "image") \
  X(INPUT, "input") \
  X(JSON, "json") \
  X(MESSAGE, "message") \
  X(MODEL, "model") \
  X(RESPONSE, "response") \
  X(STATUS, "status") \
  X(TASK, "task") \
  X(TEXT, "text")

#define RAVU_EM_JINA_OUTPUT_TYPE(X) \
  X(DATA, "data") \
  X(EMBEDDING, "embedding")

namespace inference::em_invoker::jina_schema {

#define RAVU_EM_JINA_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_JINA_KEY(RAVU_EM_JINA_CONSTANT) }
namespace output_type { RAVU_EM_JINA_OUTPUT_TYPE(RAVU_EM_JINA_CONSTANT) }
#undef RAVU_EM_JINA_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.jina.
void init_schema_module();

}  // namespace inference::em_invoker::jina_schema
