// ravu_inference.lm_invoker.schema.portkey: the wire vocabulary of the Portkey gateway
// as plain constant classes.
#include "inference/lm_invoker/gateways/schema/portkey.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::portkey {

// Turns the lists in the header into a Python module of constant classes. This macro expands each
// entry to a brace pair with a trailing comma, so a list can stand inside an initializer: X(MODEL,
// "model") becomes {"MODEL", "model"}. init_schema_module defines the module first, then hangs one
// class per list on it.
#define RAVU_PORTKEY_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.portkey";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for the Portkey AI gateway.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Portkey.",
                                            {RAVU_PORTKEY_KEYS(RAVU_PORTKEY_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in Portkey.",
      {RAVU_PORTKEY_INPUT_TYPES(RAVU_PORTKEY_MEMBER)});
  m.attr("AuthConfig") = rt::enums::make_constants(
      "AuthConfig", kModule, "Defines the names of the Portkey authentication configurations.",
      {RAVU_PORTKEY_AUTH_CONFIGS(RAVU_PORTKEY_MEMBER)});
  // These names repeat the attributes set above, so a new class needs an entry here too.
  rt::py::set_all(m, {"Key", "InputType", "AuthConfig"});
}

#undef RAVU_PORTKEY_MEMBER

}  // namespace inference::lm_invoker::portkey
