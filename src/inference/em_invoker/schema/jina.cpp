// ravu_inference.em_invoker.schema.jina: the Jina embedding wire vocabulary.
#include "inference/em_invoker/schema/jina.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::jina_schema {

// X(TASK, "task") becomes `{"TASK", "task"},`, a member name and its value.
#define RAVU_EM_JINA_MEMBER(name, value) {#name, value},

// DATA and EMBEDDING stand in both lists with equal values; separate enum classes keep them from
// clashing. A change to either value has to be made in both lists.
void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.jina";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for Jina embedding API.");
  m.attr("Key") = rt::enums::make_str_enum("Key", kModule, "Defines valid keys in Jina.",
                                   {RAVU_EM_JINA_KEY(RAVU_EM_JINA_MEMBER)});
  m.attr("OutputType") = rt::enums::make_str_enum("OutputType", kModule, "Defines valid output types in Jina.",
                                   {RAVU_EM_JINA_OUTPUT_TYPE(RAVU_EM_JINA_MEMBER)});
  rt::py::set_all(m, {"Key", "OutputType"});
}

#undef RAVU_EM_JINA_MEMBER

}  // namespace inference::em_invoker::jina_schema
