// ravu_inference.dm_invoker.schema.openai: the wire vocabulary of the OpenAI Decisions API
// as plain constant classes.
#include "inference/dm_invoker/schema/openai.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker::openai {

// Publishes the OpenAI Decisions vocabulary to Python as three constant classes, expanded from the
// header's lists so that the C++ constants and the Python members share one source.
#define RAVU_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.dm_invoker.schema.openai";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for the OpenAI Decisions API.");
  // RAVU_MEMBER turns X(USER, "user") into the pair {"USER", "user"} and a comma; the comma left
  // after the last entry is allowed in a braced list.
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid roles and content types in OpenAI Decisions inputs.",
      {RAVU_DM_OPENAI_INPUT_TYPES(RAVU_MEMBER)});
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in OpenAI Decisions requests and responses.",
      {RAVU_DM_OPENAI_KEYS(RAVU_MEMBER)});
  m.attr("OutputType") = rt::enums::make_constants(
      "OutputType", kModule, "Defines valid question and answer types in OpenAI Decisions outputs.",
      {RAVU_DM_OPENAI_OUTPUT_TYPES(RAVU_MEMBER)});
  rt::py::set_all(m, {"InputType", "Key", "OutputType"});
}

#undef RAVU_MEMBER

}  // namespace inference::dm_invoker::openai
