// ravu_inference.lm_invoker.schema.openai_chat_completions: the wire vocabulary of the
// OpenAI Chat Completions API as plain constant classes.
#include "inference/lm_invoker/chat_completions/schema/openai_chat_completions.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::openai_chat_completions {

// Publishes the header's three vocabulary lists as Python classes of string constants in one
// schema module. The macro spells the C++ name as text beside its value, so X(ANY_OF, "anyOf")
// becomes {"ANY_OF", "anyOf"} and a new list entry needs no edit here.
#define RAVU_CHAT_COMPLETIONS_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.openai_chat_completions";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for OpenAI Chat Completions API.");
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in OpenAI Chat Completions.",
      {RAVU_CHAT_COMPLETIONS_KEYS(RAVU_CHAT_COMPLETIONS_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in OpenAI Chat Completions.",
      {RAVU_CHAT_COMPLETIONS_INPUT_TYPES(RAVU_CHAT_COMPLETIONS_MEMBER)});
  m.attr("OutputType") = rt::enums::make_constants(
      "OutputType", kModule, "Defines valid output types in OpenAI Chat Completions.",
      {RAVU_CHAT_COMPLETIONS_OUTPUT_TYPES(RAVU_CHAT_COMPLETIONS_MEMBER)});
  // A further vocabulary class needs its name here as well as its own attribute above; entries
  // within a class do not.
  rt::py::set_all(m, {"Key", "InputType", "OutputType"});
}

#undef RAVU_CHAT_COMPLETIONS_MEMBER

}  // namespace inference::lm_invoker::openai_chat_completions
