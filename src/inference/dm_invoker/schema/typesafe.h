// The key vocabulary of the TypeSafe decision invokers: the client's constructor keywords
// and the reply fields they read. ravu_inference.dm_invoker.schema.typesafe is built from it.
#pragma once

#define RAVU_DM_TYPESAFE_KEYS(X) \
  X(API_KEY, "api_key") \
  X(BASE_URL, "base_url") \
  X(EXTRA_BODY, "extra_body") \
  X(HTTP_CLIENT, "http_client") \
  X(INPUT_TOKENS, "input_tokens") \
  X(IS_BYOK, "is_byok") \
  X(MODEL, "model") \
  X(OUTPUT_TOKENS, "output_tokens") \
  X(PROVIDER, "provider") \
  X(RETRY, "retry") \
  X(TIMEOUT, "timeout") \
  X(USAGE, "usage")

namespace inference::dm_invoker::typesafe {

namespace key {
#define RAVU_DM_TYPESAFE_CONSTANT(name, value) inline constexpr const char* name = value;
RAVU_DM_TYPESAFE_KEYS(RAVU_DM_TYPESAFE_CONSTANT)
#undef RAVU_DM_TYPESAFE_CONSTANT
}  // namespace key

// ravu_inference.dm_invoker.schema.typesafe
void init_schema_module();

}  // namespace inference::dm_invoker::typesafe
