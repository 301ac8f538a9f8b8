// ravu_inference.catalog: the catalogs. Nothing of it loads with the package root; the
// first import creates the package and its four modules.
#include "inference/catalog/modules.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::catalog {
namespace {

void load_package(nb::module_& pkg) {
  rt::py::import("csv");
  // The result is dropped here; `from_gsheets` fetches the function again on each call.
  rt::py::lookup("ravu_core.utils.load_gsheets");
  struct Module {
    const char* name;
    const char* doc;
    void (*init)(nb::module_&);
  };
  // The base catalog stands first because its init sets the class that `base_catalog` hands out,
  // and the modules are filled in this order.
  const Module modules[] = {
      {"ravu_inference.catalog.catalog", "Defines the base class of the catalogs.", &init_catalog},
      {"ravu_inference.catalog.prompt_builder_catalog",
       "Defines the catalog of prompt builders.", &init_prompt_builder_catalog},
      {"ravu_inference.catalog.lm_invoker_catalog", "Defines the catalog of LM invokers.",
       &init_lm_invoker_catalog},
      {"ravu_inference.catalog.lm_request_processor_catalog",
       "Defines the catalog of LM request processors.", &init_lm_request_processor_catalog},
  };
  for (const Module& module : modules) {
    // The module is created before its init function, which adds the contents to it.
    nb::module_ m = rt::py::define_module(module.name, module.doc);
    module.init(m);
  }
  // Used only after the loop, since the classes to re-export exist once every init has run.
  auto from = [](const char* name) { return nb::module_::import_(name); };
  rt::py::reexport(pkg, from("ravu_inference.catalog.lm_invoker_catalog"), {"LMInvokerCatalog"});
  rt::py::reexport(pkg, from("ravu_inference.catalog.lm_request_processor_catalog"),
                   {"LMRequestProcessorCatalog"});
  rt::py::reexport(pkg, from("ravu_inference.catalog.prompt_builder_catalog"),
                   {"PromptBuilderCatalog"});
  // The public names are the three concrete catalogs; BaseCatalog is reached through its own
  // module.
  rt::py::set_all(pkg, {"LMInvokerCatalog", "LMRequestProcessorCatalog", "PromptBuilderCatalog"});
}

}  // namespace

// Hands over `load_package` as the loader and does none of its work here.
void init_package() {
  rt::py::define_lazy_module(
      "ravu_inference.catalog", &load_package,
      "Modules concerning the catalog to manage and load prompt builders used in Gen AI "
      "applications.",
      true);
}

}  // namespace inference::catalog
