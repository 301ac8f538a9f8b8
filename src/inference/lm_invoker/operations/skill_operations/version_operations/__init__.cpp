// ravu_inference.lm_invoker.operations.skill_operations.version_operations: Modules concerning the
// version operations of a skill.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Sets up the version package: defines it, initialises its two modules and exports their classes.
void init_version_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.lm_invoker.operations.skill_operations.version_operations",
      "Modules concerning the version operations of a skill.", true);
  // The base must come first, because the Anthropic module looks up VersionOperations by its
  // dotted path while building its own class.
  init_version_operations();
  init_anthropic_version_operations();
  export_classes(pkg, {{"anthropic_version_operations", "AnthropicVersionOperations"},
                       {"version_operations", "VersionOperations"}});
}

}  // namespace inference::lm_invoker::operations
