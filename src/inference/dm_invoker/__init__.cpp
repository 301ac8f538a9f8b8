// ravu_inference.dm_invoker: the decision-model invokers and their factory.
#include "inference/dm_invoker/modules.h"
#include "inference/dm_invoker/schema/openai.h"
#include "inference/dm_invoker/schema/openrouter.h"
#include "inference/dm_invoker/schema/typesafe.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker {

void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.dm_invoker",
      "[BETA] Modules concerning the decision model invokers used in Gen AI applications.", true);
  rt::py::define_module("ravu_inference.dm_invoker.schema",
                        "Modules concerning the decision model invoker schemas used in Gen AI applications.",
                        true);
  openai::init_schema_module();
  openrouter::init_schema_module();
  typesafe::init_schema_module();
  init_dm_invoker();
  openai::init_openai_dm_invoker();
  typesafe::init_typesafe_dm_invoker();
  openrouter::init_openrouter_dm_invoker();
  init_build_dm_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.build_dm_invoker"), {"build_dm_invoker"});
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.openai_dm_invoker"), {"OpenAIDMInvoker"});
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.openrouter_dm_invoker"),
                   {"OpenRouterDMInvoker"});
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.typesafe_dm_invoker"),
                   {"TypeSafeDMInvoker"});
  rt::py::set_all(pkg, {"OpenAIDMInvoker", "OpenRouterDMInvoker", "TypeSafeDMInvoker", "build_dm_invoker"});
}

}  // namespace inference::dm_invoker
