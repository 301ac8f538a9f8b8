// ravu_inference.schema.thinking: a reasoning output of a model.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

void init_thinking() {
  constexpr const char* kModule = "ravu_inference.schema.thinking";
  nb::module_ m = rt::py::define_module(kModule, "Defines the thinking schema.");
  nb::object str_t = rt::py::typing::builtin("str");
  rt::records::RecordBuilder b("Thinking", kModule);
  b.doc("A thinking output of a language model configured to use extended thinking.");
  for (const char* name : {"id", "thinking", "type", "data"}) b.field(name, str_t, nb::str(""));
  b.str_as_repr();
  m.attr("Thinking") = b.build();
  rt::py::set_all(m, {"Thinking"});
}

}  // namespace inference::schema
