// The wire vocabulary of the OpenRouter decision invoker: its client keywords and the
// image part of a state. ravu_inference.dm_invoker.schema.openrouter is built from it.
#pragma once

#define RAVU_DM_OPENROUTER_INPUT_TYPES(X) X(IMAGE_URL, "image_url")

#define RAVU_DM_OPENROUTER_KEYS(X) \
  X(API_KEY, "api_key") \
  X(BASE_URL, "base_url") \
  X(EXTRA_BODY, "extra_body") \
  X(IMAGE_URL, "image_url") \
  X(MODEL, "model") \
  X(PROVIDER, "provider") \
  X(RETRY, "retry") \
  X(TIMEOUT, "timeout") \
  X(TYPE, "type") \
  X(URL, "url")

namespace inference::dm_invoker::openrouter {

#define RAVU_DM_OPENROUTER_CONSTANT(name, value) inline constexpr const char* name = value;
namespace input_type {
RAVU_DM_OPENROUTER_INPUT_TYPES(RAVU_DM_OPENROUTER_CONSTANT)
}
namespace key {
RAVU_DM_OPENROUTER_KEYS(RAVU_DM_OPENROUTER_CONSTANT)
}
#undef RAVU_DM_OPENROUTER_CONSTANT

// ravu_inference.dm_invoker.schema.openrouter
void init_schema_module();

}  // namespace inference::dm_invoker::openrouter
