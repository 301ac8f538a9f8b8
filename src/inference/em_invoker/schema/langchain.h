// The wire vocabulary of the LangChain embedding invoker. The Python module
// ravu_inference.em_invoker.schema.langchain is built from this same list.
#pragma once

#include <string_view>

#define RAVU_EM_LANGCHAIN_KEY(X) \
  X(ERROR_CODE, "error_code") \
  X(MAX_RETRIES, "max_retries") \
  X(TIMEOUT, "timeout")

namespace inference::em_invoker::langchain_schema {

#define RAVU_EM_LANGCHAIN_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_LANGCHAIN_KEY(RAVU_EM_LANGCHAIN_CONSTANT) }
#undef RAVU_EM_LANGCHAIN_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.langchain.
void init_schema_module();

}  // namespace inference::em_invoker::langchain_schema
