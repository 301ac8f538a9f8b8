// ravu_inference.em_invoker.schema.vllm: the VLLM embedding wire vocabulary.
#include "inference/em_invoker/schema/vllm.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::vllm_schema {

// Turns an entry into an initializer pair: X(TEXT, "text") becomes {"TEXT", "text"} with a
// trailing comma, which C++ allows at the end of a braced list, so a whole list expands without
// special treatment of its last entry.
#define RAVU_EM_VLLM_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.vllm";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for vLLM embedding API.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in vLLM.",
                                   {RAVU_EM_VLLM_KEY(RAVU_EM_VLLM_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants("InputType", kModule, "Defines valid input types in vLLM.",
                                   {RAVU_EM_VLLM_INPUT_TYPE(RAVU_EM_VLLM_MEMBER)});
  m.attr("OutputType") = rt::enums::make_constants("OutputType", kModule, "Defines valid output types in vLLM.",
                                   {RAVU_EM_VLLM_OUTPUT_TYPE(RAVU_EM_VLLM_MEMBER)});
  // These names repeat by hand the attributes set above; a new class needs an entry in both
  // places.
  rt::py::set_all(m, {"Key", "InputType", "OutputType"});
}

#undef RAVU_EM_VLLM_MEMBER

}  // namespace inference::em_invoker::vllm_schema
