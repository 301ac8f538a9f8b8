// ravu_inference.lm_invoker.operations: the operation namespaces of an LM invoker, one
// subpackage per family. The package itself exports nothing.
#include <string>

#include "inference/lm_invoker/operations/operations.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

void export_classes(nb::module_& pkg,
                    std::initializer_list<std::pair<const char*, const char*>> exports) {
  std::string base = nb::cast<std::string>(pkg.attr("__name__")) + ".";
  nb::list all;
  for (auto [module, name] : exports) {
    nb::setattr(pkg, name, nb::module_::import_((base + module).c_str()).attr(name));
    all.append(nb::str(name));
  }
  pkg.attr("__all__") = all;
}

void init_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.lm_invoker.operations",
                            "Modules concerning the operations of an LM invoker.", true);
  init_utils();
  init_batch_package();
  init_data_store_package();
  init_file_package();
  init_prompt_package();
  init_skill_package();
  pkg.attr("__all__") = nb::list();
}

}  // namespace inference::lm_invoker::operations
