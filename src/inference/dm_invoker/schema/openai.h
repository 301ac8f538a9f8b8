// The wire vocabulary of the OpenAI Decisions API: every key and type the decision
// invoker writes or reads. The Python module ravu_inference.dm_invoker.schema.openai is
// built from these same lists.
#pragma once

// Holds the field names and type words of the OpenAI Decisions API as X-macro lists. Each list is
// expanded twice: here into C++ string constants, and in openai.cpp into the members of a Python
// class. A change to an entry therefore reaches both sides at once.
#define RAVU_DM_OPENAI_INPUT_TYPES(X) \
  X(USER, "user") \
  X(TEXT, "input_text") \
  X(IMAGE, "input_image")

#define RAVU_DM_OPENAI_KEYS(X) \
  X(API_KEY, "api_key") \
  X(ANSWERS, "answers") \
  X(CACHE_WRITE_TOKENS, "cache_write_tokens") \
  X(CACHED_TOKENS, "cached_tokens") \
  X(CHOICE, "choice") \
  X(CHOICES, "choices") \
  X(CONFIDENCE, "confidence") \
  X(CONTENT, "content") \
  X(DESCRIPTION, "description") \
  X(HTTP_CLIENT, "http_client") \
  X(IMAGE_URL, "image_url") \
  X(INPUT_TOKENS, "input_tokens") \
  X(INPUT_TOKENS_DETAILS, "input_tokens_details") \
  X(INSTRUCTIONS, "instructions") \
  X(LABEL, "label") \
  X(LEVELS, "levels") \
  X(MAX_RETRIES, "max_retries") \
  X(NAME, "name") \
  X(OUTPUT_TOKENS, "output_tokens") \
  X(OUTPUT_TOKENS_DETAILS, "output_tokens_details") \
  X(PROBABILITIES, "probabilities") \
  X(PROBABILITY, "probability") \
  X(REASONING_TOKENS, "reasoning_tokens") \
  X(ROLE, "role") \
  X(SCORE, "score") \
  X(TEXT, "text") \
  X(TIMEOUT, "timeout") \
  X(TYPE, "type") \
  X(USAGE, "usage") \
  X(VALUE, "value")

#define RAVU_DM_OPENAI_OUTPUT_TYPES(X) \
  X(CHOICE, "choice") \
  X(PREDICATE, "predicate") \
  X(REFUSAL, "refusal") \
  X(SCORE, "score")

namespace inference::dm_invoker::openai {

// The inline keyword gives each constant one definition shared by the whole program, however many
// sources include this header.
#define RAVU_DM_OPENAI_CONSTANT(name, value) inline constexpr const char* name = value;
namespace input_type {
// Separate namespaces keep equal names apart: input_type::TEXT is "input_text" while key::TEXT is
// "text".
RAVU_DM_OPENAI_INPUT_TYPES(RAVU_DM_OPENAI_CONSTANT)
}
namespace key {
RAVU_DM_OPENAI_KEYS(RAVU_DM_OPENAI_CONSTANT)
}
namespace output_type {
RAVU_DM_OPENAI_OUTPUT_TYPES(RAVU_DM_OPENAI_CONSTANT)
}
#undef RAVU_DM_OPENAI_CONSTANT

// ravu_inference.dm_invoker.schema.openai
void init_schema_module();

}  // namespace inference::dm_invoker::openai
