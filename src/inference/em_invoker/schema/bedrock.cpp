// ravu_inference.em_invoker.schema.bedrock: the Bedrock embedding wire vocabulary, as
// plain constant classes.
#include "inference/em_invoker/schema/bedrock.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::bedrock_schema {

// Turns an entry such as X(TEXTS, "texts") into `{"TEXTS", "texts"},`: the C++ name is also the
// Python attribute name, and the comma separates the entries.
#define RAVU_EM_BEDROCK_MEMBER(name, value) {#name, value},

// Each class is expanded from its list in the header, so a new entry there reaches Python and C++
// together. A new list needs its own attribute here and its name in set_all.
void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.bedrock";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for the Bedrock embedding invocations.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Bedrock.",
                                            {RAVU_EM_BEDROCK_KEY(RAVU_EM_BEDROCK_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants("InputType", kModule, "Defines valid input types in Bedrock.",
                                                  {RAVU_EM_BEDROCK_INPUT_TYPE(RAVU_EM_BEDROCK_MEMBER)});
  m.attr("OutputType") = rt::enums::make_constants("OutputType", kModule, "Defines valid output types in Bedrock.",
                                                   {RAVU_EM_BEDROCK_OUTPUT_TYPE(RAVU_EM_BEDROCK_MEMBER)});
  rt::py::set_all(m, {"Key", "InputType", "OutputType"});
}

#undef RAVU_EM_BEDROCK_MEMBER

}  // namespace inference::em_invoker::bedrock_schema
