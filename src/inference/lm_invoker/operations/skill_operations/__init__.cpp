// ravu_inference.lm_invoker.operations.skill_operations: Modules concerning the skill operations of
// an LM invoker.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Defines the skill package and runs its modules' initialisers. The skill base comes before the
// Anthropic module, which looks up SkillOperations as its base class, and the classes are exported
// last, once their modules exist.
void init_skill_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.lm_invoker.operations.skill_operations",
                            "Modules concerning the skill operations of an LM invoker.", true);
  init_skill_operations();
  init_version_package();
  init_anthropic_skill_operations();
  export_classes(pkg, {{"anthropic_skill_operations", "AnthropicSkillOperations"},
                       {"skill_operations", "SkillOperations"}});
}

}  // namespace inference::lm_invoker::operations
