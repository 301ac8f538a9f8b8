// ravu_inference.schema.tool_result: the answer of a tool call, sent back to the model.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

constexpr const char* kModule = "ravu_inference.schema.tool_result";

namespace {

// Deferred like the other record modules: init_tool_result only registers this function, and the
// class appears once the build runs.
void build_tool_result(nb::module_& m) {
  nb::object str_t = rt::py::typing::builtin("str");
  rt::records::RecordBuilder b("ToolResult", kModule);
  b.doc("A tool result to be sent back to the language model.");
  // Neither field has a default, so both must be passed. output is declared as text, so a
  // structured tool answer has to be turned into a string first.
  b.field("id", str_t).field("output", str_t);
  b.str_as_repr();
  m.attr("ToolResult") = b.build();
  rt::py::set_all(m, {"ToolResult"});
}

}  // namespace

void init_tool_result() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the tool result schema.");
  rt::py::defer_module(m, &build_tool_result);
}

}  // namespace inference::schema
