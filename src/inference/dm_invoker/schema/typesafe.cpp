// ravu_inference.dm_invoker.schema.typesafe: the keys of the TypeSafe decision invokers.
#include "inference/dm_invoker/schema/typesafe.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker::typesafe {

// Exposes the TypeSafe key list to Python as one constant class, from the same list that defines
// the C++ key constants.
#define RAVU_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.dm_invoker.schema.typesafe";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for the TypeSafe decision models.");
  // A key added to the header's list turns up here without a change to this function.
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in TypeSafe decision model requests and responses.",
      {RAVU_DM_TYPESAFE_KEYS(RAVU_MEMBER)});
  rt::py::set_all(m, {"Key"});
}

#undef RAVU_MEMBER

}  // namespace inference::dm_invoker::typesafe
