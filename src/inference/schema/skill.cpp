// ravu_inference.schema.skill: skills that a provider keeps for its models.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

constexpr const char* kModule = "ravu_inference.schema.skill";

namespace {

// Runs when the deferred module is built, not from init_skill. It creates the record class and
// publishes it on the module under the name listed in set_all.
void build_skill(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("Skill", kModule);
  b.doc("Represents a skill in the language model provider.");
  // id, provider and skill_type have no default, so a record can't be made without them, while
  // name and version fall back to None. metadata takes the dict type as a factory instead of a
  // ready-made dict, so records don't share one mutable default.
  b.field("id", str_t)
      .field("name", ty::optional(str_t), nb::none())
      .field("provider", str_t)
      .field("skill_type", str_t)
      .field("version", ty::optional(str_t), nb::none())
      .field_factory("metadata", ty::dict_of(str_t, ty::any()), ty::builtin("dict"));
  b.str_as_repr();
  m.attr("Skill") = b.build();
  rt::py::set_all(m, {"Skill"});
}

}  // namespace

void init_skill() {
  nb::module_ m = rt::py::define_module(kModule, "Defines skill-related schemas for LM invokers.");
  rt::py::defer_module(m, &build_skill);
}

}  // namespace inference::schema
