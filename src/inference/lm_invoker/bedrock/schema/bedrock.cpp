// ravu_inference.lm_invoker.schema.bedrock: the Bedrock wire vocabulary as plain
// constant classes.
#include "inference/lm_invoker/bedrock/schema/bedrock.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::bedrock {

// Makes one list entry a {"NAME", value} pair with a trailing comma, so a whole list expands into
// an initializer list: X(TOOL_USE, "toolUse") gives {"TOOL_USE", "toolUse"}. The Python attribute
// thus carries exactly the C++ constant's name.
#define RAVU_BEDROCK_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.bedrock";
  nb::module_ m = rt::py::define_module(kModule, "Defines the schemas for the BedrockLMInvoker.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Bedrock.",
                                            {RAVU_BEDROCK_KEYS(RAVU_BEDROCK_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants("InputType", kModule, "Defines valid input types in Bedrock.",
                                                  {RAVU_BEDROCK_INPUT_TYPES(RAVU_BEDROCK_MEMBER)});
  m.attr("OutputType") = rt::enums::make_constants("OutputType", kModule, "Defines valid output types in Bedrock.",
                                                   {RAVU_BEDROCK_OUTPUT_TYPES(RAVU_BEDROCK_MEMBER)});
  // The three names repeat the attributes set above. A class added to the module has to be added
  // here as well to be exported.
  rt::py::set_all(m, {"Key", "InputType", "OutputType"});
}

#undef RAVU_BEDROCK_MEMBER

}  // namespace inference::lm_invoker::bedrock
