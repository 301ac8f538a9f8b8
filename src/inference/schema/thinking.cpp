// ravu_inference.schema.thinking: a reasoning output of a model.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

constexpr const char* kModule = "ravu_inference.schema.thinking";

namespace {

// Called through the deferral set up in init_thinking. Until it has run, the module has no
// Thinking class to hand out.
void build_thinking(nb::module_& m) {
  nb::object str_t = rt::py::typing::builtin("str");
  rt::records::RecordBuilder b("Thinking", kModule);
  b.doc("A thinking output of a language model configured to use extended thinking.");
  // The four fields share one type and the default "", so a record can be made with no arguments.
  // A part that was not supplied reads as empty text and not as None.
  for (const char* name : {"id", "thinking", "type", "data"}) b.field(name, str_t, nb::str(""));
  b.str_as_repr();
  m.attr("Thinking") = b.build();
  rt::py::set_all(m, {"Thinking"});
}

}  // namespace

void init_thinking() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the thinking schema.");
  rt::py::defer_module(m, &build_thinking);
}

}  // namespace inference::schema
