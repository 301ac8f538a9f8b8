// The wire vocabulary of the VLLM embedding invoker. The Python module
// ravu_inference.em_invoker.schema.vllm is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_EM_VLLM_KEY(X) \
  X(ACCEPT, "Accept") \
  X(AUTHORIZATION, "Authorization") \
  X(AUDIO_URL, "audio_url") \
  X(CONTENT, "content") \
  X(CONTENT_TYPE, "Content-Type") \
  X(DATA, "data") \
  X(FORMAT, "format") \
  X(IMAGE_URL, "image_url") \
  X(INPUT_AUDIO, "input_audio") \
  X(APPLICATION_JSON, "application/json") \
  X(MESSAGES, "messages") \
  X(MODEL, "model") \
  X(ROLE, "role") \
  X(TEXT, "text") \
  X(TYPE, "type") \
  X(URL, "url") \
  X(USER, "user")

#define RAVU_EM_VLLM_INPUT_TYPE(X) \
  X(AUDIO_URL, "audio_url") \
  X(IMAGE_URL, "image_url") \
  X(INPUT_AUDIO, "input_audio") \
  X(TEXT, "text")

#define RAVU_EM_VLLM_OUTPUT_TYPE(X) \
  X(DATA, "data") \
  X(EMBEDDING, "embedding")

namespace inference::em_invoker::vllm_schema {

#define RAVU_EM_VLLM_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_VLLM_KEY(RAVU_EM_VLLM_CONSTANT) }
namespace input_type { RAVU_EM_VLLM_INPUT_TYPE(RAVU_EM_VLLM_CONSTANT) }
namespace output_type { RAVU_EM_VLLM_OUTPUT_TYPE(RAVU_EM_VLLM_CONSTANT) }
#undef RAVU_EM_VLLM_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.vllm.
void init_schema_module();

}  // namespace inference::em_invoker::vllm_schema
