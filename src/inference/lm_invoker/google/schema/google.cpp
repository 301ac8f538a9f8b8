// ravu_inference.lm_invoker.schema.google: the wire vocabulary of the Google Gen AI
// service as plain constant classes.
#include "inference/lm_invoker/google/schema/google.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::google {

// Publishes the key, input type and job state lists of google.h as Python constant classes, by
// turning each list entry into a name and value pair: X(DEFS, "$defs") becomes {"DEFS", "$defs"}.
#define RAVU_GOOGLE_MEMBER(name, value) {#name, value},

void init_schema_module() {
  // The parent modules are defined before the leaf module that sits under them.
  rt::py::define_module("ravu_inference.lm_invoker", "Modules concerning the LM invokers.", true);
  rt::py::define_module("ravu_inference.lm_invoker.schema",
                        "The wire vocabularies of the LM invoker providers.", true);
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.google";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for Google Gen AI.");
  // A new entry in a google.h list reaches its class with no change here; a new list needs its own
  // assignment and a name in the set_all call below.
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Google.",
                                            {RAVU_GOOGLE_KEYS(RAVU_GOOGLE_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants("InputType", kModule,
                                                  "Defines valid input types in Google.",
                                                  {RAVU_GOOGLE_INPUT_TYPES(RAVU_GOOGLE_MEMBER)});
  m.attr("JobState") = rt::enums::make_constants("JobState", kModule,
                                                 "Defines the states of a Google batch job.",
                                                 {RAVU_GOOGLE_JOB_STATES(RAVU_GOOGLE_MEMBER)});
  rt::py::set_all(m, {"Key", "InputType", "JobState"});
}

#undef RAVU_GOOGLE_MEMBER

}  // namespace inference::lm_invoker::google
