// ravu_inference.dm_invoker: the decision-model invokers and their factory.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference/dm_invoker/modules.h"
#include "inference/modules.h"
#include "inference/providers.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker {

// The provider invokers: <ns>::init_<module>() makes ravu_inference.dm_invoker.<module>,
// <ns>::init_schema_module() its vocabulary (the `dm` facet of the provider table).
#define DM(M, ns, module, Class) namespace ns { void init_##module(); void init_schema_module(); }
// Assembles the decision-model package from the provider table in providers.def. The table is
// included once per task with PROVIDER and DM redefined: to declare the init functions, to run the
// schema modules, to run the invoker modules and to list the classes to export. The order of the
// calls is schemas, base class, provider classes, factory, because the later steps use what the
// earlier ones have made.
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, \
                 dm) RAVU_FACET(DM, dm, M)
#include "inference/providers.def"
#undef PROVIDER
#undef DM


void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.dm_invoker",
      "[BETA] Modules concerning the decision model invokers used in Gen AI applications.", true);
  rt::py::define_module("ravu_inference.dm_invoker.schema",
                        "Modules concerning the decision model invoker schemas used in Gen AI applications.",
                        true);
#define DM(M, ns, module, Class) ns::init_schema_module();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, \
                 dm) RAVU_FACET(DM, dm, M)
#include "inference/providers.def"
#undef PROVIDER
#undef DM
  // Has to run before the provider modules: it builds and stores the base class that
  // provider_bases gives to each provider class.
  init_dm_invoker();
#define DM(M, ns, module, Class) ns::init_##module();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, \
                 dm) RAVU_FACET(DM, dm, M)
#include "inference/providers.def"
#undef PROVIDER
#undef DM
  // Comes after the provider modules because the factory's map is filled by looking up their
  // classes.
  init_build_dm_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.build_dm_invoker"), {"build_dm_invoker"});
  // The invoker classes, sorted, then the factory.
  std::pair<std::string_view, std::string_view> exports[] = {
#define DM(M, ns, module, Class) {#Class, #module},
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, \
                 dm) RAVU_FACET(DM, dm, M)
#include "inference/providers.def"
#undef PROVIDER
#undef DM
  };
  // Pairs compare by their first part, so the exports are ordered by class name whatever the order
  // of the provider table.
  std::sort(std::begin(exports), std::end(exports));
  std::vector<std::string_view> names;
  // The views refer to string literals produced by `#Class` and `#module`, so `names` may keep
  // them after the loop.
  for (const auto& [name, module] : exports) {
    std::string path = "ravu_inference.dm_invoker." + std::string(module);
    rt::py::reexport(pkg, nb::module_::import_(path.c_str()), {name});
    names.push_back(name);
  }
  // Added after the sort, so the factory follows the classes in this list.
  names.push_back("build_dm_invoker");
  rt::py::set_all(pkg, names);
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.openai_dm_invoker"), {"OpenAIDMInvoker"});
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.openrouter_dm_invoker"),
                   {"OpenRouterDMInvoker"});
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.dm_invoker.typesafe_dm_invoker"),
                   {"TypeSafeDMInvoker"});
  rt::py::set_all(pkg, {"OpenAIDMInvoker", "OpenRouterDMInvoker", "TypeSafeDMInvoker", "build_dm_invoker"});
}

}  // namespace inference::dm_invoker
