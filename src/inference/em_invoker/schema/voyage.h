// The wire vocabulary of the Voyage embedding invoker. The Python module
// ravu_inference.em_invoker.schema.voyage is built from these same lists.
#pragma once

#include <string_view>

// The lists are the one place where a name and its wire string are paired. Expanding them with
// different macros gives the C++ constants below and the Python classes.
#define RAVU_EM_VOYAGE_KEY(X) \
  X(API_KEY, "api_key") \
  X(CONTENT, "content") \
  X(ENABLE_AUTO_CHUNKING, "enable_auto_chunking") \
  X(IMAGE_BASE64, "image_base64") \
  X(IMAGE_URL, "image_url") \
  X(INPUT_TYPE, "input_type") \
  X(INPUTS, "inputs") \
  X(MAX_RETRIES, "max_retries") \
  X(MODEL, "model") \
  X(TEXT, "text") \
  X(TIMEOUT, "timeout") \
  X(TYPE, "type") \
  X(VIDEO_BASE64, "video_base64") \
  X(VIDEO_URL, "video_url")

// These strings also appear as keys with the same spelling, so a changed string has to be changed
// in both lists.
#define RAVU_EM_VOYAGE_INPUT_TYPE(X) \
  X(IMAGE_BASE64, "image_base64") \
  X(IMAGE_URL, "image_url") \
  X(TEXT, "text") \
  X(VIDEO_BASE64, "video_base64") \
  X(VIDEO_URL, "video_url")

// Separate from the list above: these values say "query" or "document", not what kind of content
// is sent.
#define RAVU_EM_VOYAGE_VOYAGE_INPUT_TYPE(X) \
  X(QUERY, "query") \
  X(DOCUMENT, "document")

#define RAVU_EM_VOYAGE_EMBED_MODE(X) \
  X(STANDARD, "standard") \
  X(MULTIMODAL, "multimodal") \
  X(CONTEXT, "context")

namespace inference::em_invoker::voyage_schema {

// The constants view string literals, so they stay valid for the whole run of the program.
#define RAVU_EM_VOYAGE_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_VOYAGE_KEY(RAVU_EM_VOYAGE_CONSTANT) }
namespace input_type { RAVU_EM_VOYAGE_INPUT_TYPE(RAVU_EM_VOYAGE_CONSTANT) }
namespace voyage_input_type { RAVU_EM_VOYAGE_VOYAGE_INPUT_TYPE(RAVU_EM_VOYAGE_CONSTANT) }
namespace embed_mode { RAVU_EM_VOYAGE_EMBED_MODE(RAVU_EM_VOYAGE_CONSTANT) }
#undef RAVU_EM_VOYAGE_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.voyage.
void init_schema_module();

}  // namespace inference::em_invoker::voyage_schema
