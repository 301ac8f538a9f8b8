// ravu_inference.lm_invoker.schema.anthropic: the wire vocabulary of the Anthropic
// Messages API as plain constant classes.
#include "inference/lm_invoker/anthropic/schema/anthropic.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::anthropic {

// Turns one list entry into an initialiser pair, with the identifier as a string: X(MAX_TOKENS,
// "max_tokens") becomes {"MAX_TOKENS", "max_tokens"}, and the trailing comma separates it from the
// next entry.
#define RAVU_ANTHROPIC_MEMBER(name, value) {#name, value},

void init_schema_module() {
  // The parent packages are defined before the module that sits beneath them.
  rt::py::define_module("ravu_inference.lm_invoker", "Modules concerning the LM invokers.", true);
  rt::py::define_module("ravu_inference.lm_invoker.schema",
                        "The wire vocabularies of the LM invoker providers.", true);
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.anthropic";
  nb::module_ m = rt::py::define_module(kModule, "Defines the schemas for the AnthropicLMInvoker.");
  // Each class expands the same list that gives the C++ constants, so a new entry in the header
  // reaches Python without a change here.
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Anthropic.",
                                            {RAVU_ANTHROPIC_KEYS(RAVU_ANTHROPIC_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants("InputType", kModule,
                                                  "Defines valid input types in Anthropic.",
                                                  {RAVU_ANTHROPIC_INPUT_TYPES(RAVU_ANTHROPIC_MEMBER)});
  m.attr("OutputType") = rt::enums::make_constants("OutputType", kModule,
                                                   "Defines valid output types in Anthropic.",
                                                   {RAVU_ANTHROPIC_OUTPUT_TYPES(RAVU_ANTHROPIC_MEMBER)});
  // A further constant class would need its name added here as well as its attribute above.
  rt::py::set_all(m, {"Key", "InputType", "OutputType"});
}

#undef RAVU_ANTHROPIC_MEMBER

}  // namespace inference::lm_invoker::anthropic
