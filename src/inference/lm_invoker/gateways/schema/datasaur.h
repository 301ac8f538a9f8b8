// The wire vocabulary of Datasaur deployments. The Python module
// ravu_inference.lm_invoker.schema.datasaur is built from these same lists.
#pragma once

#include <string_view>

#define RAVU_DATASAUR_KEYS(X) \
  X(ALG, "alg") \
  X(API_KEY, "api_key") \
  X(BASE_URL, "base_url") \
  X(CONTEXTS, "contexts") \
  X(ENC, "enc") \
  X(EXP, "exp") \
  X(IAT, "iat") \
  X(ISS, "iss") \
  X(MAX_RETRIES, "max_retries") \
  X(NAME, "name") \
  X(TIMEOUT, "timeout") \
  X(TYPE, "type") \
  X(URL, "url") \
  X(USAGE, "usage")

#define RAVU_DATASAUR_INPUT_TYPES(X) X(URL, "url")

namespace inference::lm_invoker::datasaur {

#define RAVU_DATASAUR_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_DATASAUR_KEYS(RAVU_DATASAUR_CONSTANT) }
namespace input_type { RAVU_DATASAUR_INPUT_TYPES(RAVU_DATASAUR_CONSTANT) }
#undef RAVU_DATASAUR_CONSTANT

void init_schema_module();  // ravu_inference.lm_invoker.schema.datasaur

}  // namespace inference::lm_invoker::datasaur
