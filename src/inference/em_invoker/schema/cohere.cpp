// ravu_inference.em_invoker.schema.cohere: the Cohere embedding wire vocabulary.
#include "inference/em_invoker/schema/cohere.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::cohere_schema {

// X(MODEL, "model") becomes `{"MODEL", "model"},`, a member name and its value.
#define RAVU_EM_COHERE_MEMBER(name, value) {#name, value},

// Both classes are made as string enums, not as plain constant classes. Each name appears as
// attribute, as class name and in set_all, and the three have to agree.
void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.cohere";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for Cohere embedding API.");
  m.attr("Key") = rt::enums::make_str_enum("Key", kModule, "Defines valid keys in Cohere.",
                                   {RAVU_EM_COHERE_KEY(RAVU_EM_COHERE_MEMBER)});
  m.attr("CohereInputType") = rt::enums::make_str_enum("CohereInputType", kModule, "Defines valid embedding input types for Cohere embedding API.",
                                   {RAVU_EM_COHERE_COHERE_INPUT_TYPE(RAVU_EM_COHERE_MEMBER)});
  rt::py::set_all(m, {"Key", "CohereInputType"});
}

#undef RAVU_EM_COHERE_MEMBER

}  // namespace inference::em_invoker::cohere_schema
