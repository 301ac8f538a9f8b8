// ravu_inference.schema.activity: what a model did on the side while answering.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

// Defines the Activity record, which declares one field and accepts further ones as extras. The
// init function only creates the module and hands the builder to defer_module; the builder makes
// the class and sets the export list.
constexpr const char* kModule = "ravu_inference.schema.activity";

namespace {

void build_activity(nb::module_& m) {
  rt::records::RecordBuilder b("Activity", kModule);
  b.doc("An action of a model beside its answer (a web search, a page visit, an MCP call). "
        "Its facts are extra fields, kept as given.");
  // The empty default lets an activity be created without stating its type.
  b.field("type", rt::py::typing::builtin("str"), nb::str(""));
  b.config("extra", nb::str("allow"));
  b.str_as_repr();
  m.attr("Activity") = b.build();
  rt::py::set_all(m, {"Activity"});
}

}  // namespace

void init_activity() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the activity schema.");
  rt::py::defer_module(m, &build_activity);
}

}  // namespace inference::schema
