// ravu_inference.em_invoker.schema.google: the Google embedding wire vocabulary.
#include "inference/em_invoker/schema/google.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::google_schema {

// X(PROJECT, "project") becomes `{"PROJECT", "project"},`, ready for the braces below.
#define RAVU_EM_GOOGLE_MEMBER(name, value) {#name, value},

// Key is expanded from the header's list, so an entry added there needs no change here.
void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.google";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for Google embedding API.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Google.",
                                   {RAVU_EM_GOOGLE_KEY(RAVU_EM_GOOGLE_MEMBER)});
  rt::py::set_all(m, {"Key"});
}

#undef RAVU_EM_GOOGLE_MEMBER

}  // namespace inference::em_invoker::google_schema
