// ravu_inference.em_invoker.schema.openai: the OpenAI embedding wire vocabulary.
#include "inference/em_invoker/schema/openai.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::openai_schema {

// X(MODEL, "model") becomes `{"MODEL", "model"},`, the pair make_constants receives.
#define RAVU_EM_OPENAI_MEMBER(name, value) {#name, value},

// The entries come from the header alone, which keeps the Python values equal to the C++
// constants.
void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.openai";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for OpenAI embedding API.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in OpenAI.",
                                   {RAVU_EM_OPENAI_KEY(RAVU_EM_OPENAI_MEMBER)});
  rt::py::set_all(m, {"Key"});
}

#undef RAVU_EM_OPENAI_MEMBER

}  // namespace inference::em_invoker::openai_schema
