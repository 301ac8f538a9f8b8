// ravu_inference.em_invoker.schema.langchain: the LangChain embedding keys as a plain
// constant class.
#include "inference/em_invoker/schema/langchain.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::langchain_schema {

// X(TIMEOUT, "timeout") becomes `{"TIMEOUT", "timeout"},`; the stringized name is what Python code
// sees.
#define RAVU_EM_LANGCHAIN_MEMBER(name, value) {#name, value},

// Renaming an entry in the header also renames the Python attribute, so it can break Python
// callers as well as C++ ones.
void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.langchain";
  nb::module_ m = rt::py::define_module(kModule, "Defines the schemas for the LangChainEMInvoker.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in LangChain.",
                                            {RAVU_EM_LANGCHAIN_KEY(RAVU_EM_LANGCHAIN_MEMBER)});
  rt::py::set_all(m, {"Key"});
}

#undef RAVU_EM_LANGCHAIN_MEMBER

}  // namespace inference::em_invoker::langchain_schema
