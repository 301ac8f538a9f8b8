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

namespace {

void load_package(nb::module_& pkg) {
  init_utils();
  init_batch_package();
  init_data_store_package();
  init_file_package();
  init_prompt_package();
  init_skill_package();
  pkg.attr("__all__") = nb::list();
}

}  // namespace

// The invokers reach their operation classes by name, when an operation namespace is
// first used: the package is built on first import.
void init_package() {
  rt::py::define_lazy_module("ravu_inference.lm_invoker.operations", &load_package,
                             "Modules concerning the operations of an LM invoker.", true);
}

}  // namespace inference::lm_invoker::operations
