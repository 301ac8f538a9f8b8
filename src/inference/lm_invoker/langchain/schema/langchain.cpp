// ravu_inference.lm_invoker.schema.langchain: the LangChain wire vocabulary as plain
// constant classes.
#include "inference/lm_invoker/langchain/schema/langchain.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::langchain {

// Makes one braced pair of an entry and ends it with a comma, so that a whole list expands into an
// initializer: X(ARGS, "args") gives {"ARGS", "args"}, and the comma after the last pair is legal
// there.
#define RAVU_LANGCHAIN_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.langchain";
  nb::module_ m = rt::py::define_module(kModule, "Defines the schemas for the LangChainLMInvoker.");
  // Key.ARGS in Python and key::ARGS in C++ come from the same entry.
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in LangChain.",
                                            {RAVU_LANGCHAIN_KEYS(RAVU_LANGCHAIN_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in LangChain.",
      {RAVU_LANGCHAIN_INPUT_TYPES(RAVU_LANGCHAIN_MEMBER)});
  rt::py::set_all(m, {"Key", "InputType"});
}

#undef RAVU_LANGCHAIN_MEMBER

}  // namespace inference::lm_invoker::langchain
