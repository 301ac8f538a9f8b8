// ravu_inference.component: the components; the package root exports the LM ones too.
#include "inference/component/modules.h"
#include "rt/py/module_tree.h"

namespace inference::component {

void init_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.component", "Modules concerning the components.", true);
  init_lm_component();
  init_generic_lm_component();
  nb::module_ lm = nb::module_::import_("ravu_inference.component.lm_component");
  nb::module_ generic = nb::module_::import_("ravu_inference.component.generic_lm_component");
  rt::py::reexport(pkg, lm, {"LMComponent", "LMComponentSlot"});
  rt::py::reexport(pkg, generic, {"GenericLMComponent"});
  rt::py::set_all(pkg, {"GenericLMComponent", "LMComponent", "LMComponentSlot"});

  nb::module_ root = nb::module_::import_("ravu_inference");
  rt::py::reexport(root, lm, {"LMComponent"});
  rt::py::reexport(root, generic, {"GenericLMComponent"});
  nb::list all = nb::hasattr(root, "__all__") ? nb::list(root.attr("__all__")) : nb::list();
  for (const char* name : {"GenericLMComponent", "LMComponent"})
    if (!PySequence_Contains(all.ptr(), nb::str(name).ptr())) all.append(name);
  root.attr("__all__") = all;
}

}  // namespace inference::component
