// ravu_inference.lm_invoker.operations.skill_operations.version_operations
// .version_operations: the base of the `skill.version` namespace, for the versions of one
// stored skill.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Builds the Python base class for the versions of a stored skill. The four operations are
// registered as refusals under their public dotted names, such as `skill.version.list`, with the
// signatures callers see. A wrapping hook and the operation types are then added before the class
// is built and published on its module. Nothing here talks to a provider.
void init_version_operations() {
  constexpr const char* kModule =
      "ravu_inference.lm_invoker.operations.skill_operations.version_operations."
      "version_operations";
  nb::module_ m = rt::py::define_module(kModule, "The base of the skill version namespace.");
  static rt::py::Immortal cls;

  rt::py::ClassBuilder b("VersionOperations", kModule);
  b.doc(
      "The versions of one stored skill, addressed by the skill's id: list, create, "
      "retrieve and delete. Each operation refuses until a provider's subclass "
      "implements it; the public operations of a subclass turn unexpected failures into "
      "SkillOperationError.");
  begin_namespace(b);
  add_refusal(b, "list", "skill.version.list", {"self", "skill_id"});
  add_refusal(b, "create", "skill.version.create", {"self", "skill_id", "file", "**kwargs"});
  add_refusal(b, "retrieve", "skill.version.retrieve", {"self", "skill_id", "version"});
  add_refusal(b, "delete", "skill.version.delete", {"self", "skill_id", "version"});
  // The hook receives the address of `cls` while it is still empty. The variable is static so that
  // this address stays valid after the function returns, and it is filled right after build().
  add_wrapping_hook(b, &cls, exceptions::Kind::SkillOperation, "skill.version");
  operation_types(b, Family::Version);
  cls = b.build().release();
  m.attr("VersionOperations") = *cls;
  rt::py::set_all(m, {"VersionOperations"});
}

}  // namespace inference::lm_invoker::operations
