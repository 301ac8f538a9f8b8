// ravu_inference.prompt_builder: the prompt builder and its template strategies.
#include "inference/modules.h"
#include "inference/prompt_builder/modules.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_builder {

// The package module is defined first, then its children, and the names are re-exported last.
void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.prompt_builder",
                                          "Modules concerning the prompt builder.", true);
  format_strategy::init_package();
  init_prompt_builder();
  // The import finds its module by dotted name, so init_prompt_builder() has to have run by then.
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.prompt_builder.prompt_builder"),
                   {"PromptBuilder"});
  rt::py::set_all(pkg, {"PromptBuilder"});
}

}  // namespace inference::prompt_builder
