// ravu_inference.dm_invoker.schema.openrouter: the OpenRouter decision invoker's vocabulary.
#include "inference/dm_invoker/schema/openrouter.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker::openrouter {

// Builds the Python module of OpenRouter request words, two constant classes filled from the same
// header lists that give C++ its key and input_type constants.
#define RAVU_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.dm_invoker.schema.openrouter";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for decision models on OpenRouter.");
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in OpenRouter decision requests.",
      {RAVU_DM_OPENROUTER_INPUT_TYPES(RAVU_MEMBER)});
  // An entry's name becomes the member and its text the value, so X(EXTRA_BODY, "extra_body") is
  // passed on as {"EXTRA_BODY", "extra_body"}.
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in OpenRouter decision requests.",
      {RAVU_DM_OPENROUTER_KEYS(RAVU_MEMBER)});
  rt::py::set_all(m, {"InputType", "Key"});
}

#undef RAVU_MEMBER

}  // namespace inference::dm_invoker::openrouter
