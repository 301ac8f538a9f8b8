// ravu_inference.component: the components.
#include "inference/component/modules.h"
#include "rt/py/module_tree.h"

namespace inference::component {

// Sets up the component package: the package module is defined first, then each component module
// is initialised, and last their public classes are reexported from the package.
void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.component",
      "Invoker-based component templates used across Gen AI applications.", true);
  init_dm_component();
  init_em_component();
  // The generic component derives from the LM component.
  init_lm_component();
  init_generic_lm_component();
  // Modules are fetched by dotted name, so the init calls above have to come first.
  auto from = [&](const char* module, std::initializer_list<std::string_view> names) {
    rt::py::reexport(pkg, nb::module_::import_(module), names);
  };
  from("ravu_inference.component.dm_component", {"DMComponent"});
  from("ravu_inference.component.em_component", {"EMComponent"});
  from("ravu_inference.component.generic_lm_component", {"GenericLMComponent"});
  from("ravu_inference.component.lm_component", {"LMComponent", "LMComponentSlot"});
  rt::py::set_all(pkg, {"DMComponent", "EMComponent", "GenericLMComponent", "LMComponent",
                        "LMComponentSlot"});
}

}  // namespace inference::component
