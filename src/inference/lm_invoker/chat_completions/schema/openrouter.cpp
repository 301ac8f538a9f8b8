// ravu_inference.lm_invoker.schema.openrouter: the OpenRouter wire vocabulary as plain
// constant classes.
#include "inference/lm_invoker/chat_completions/schema/openrouter.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::openrouter {

// Exports OpenRouter's keys and input types as two Python classes of string constants, built from
// the lists in the header. Each entry becomes a pair of its C++ name and its wire text:
// X(WEB_SEARCH, "openrouter:web_search") gives {"WEB_SEARCH", "openrouter:web_search"}.
#define RAVU_OPENROUTER_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.openrouter";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for OpenRouter API.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in OpenRouter.",
                                            {RAVU_OPENROUTER_KEYS(RAVU_OPENROUTER_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in OpenRouter.",
      {RAVU_OPENROUTER_INPUT_TYPES(RAVU_OPENROUTER_MEMBER)});
  // Both class names must match the attributes set above, as a star import looks them up.
  rt::py::set_all(m, {"Key", "InputType"});
}

#undef RAVU_OPENROUTER_MEMBER

}  // namespace inference::lm_invoker::openrouter
