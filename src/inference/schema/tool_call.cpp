// ravu_inference.schema.tool_call: a tool invocation a model asks for.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

constexpr const char* kModule = "ravu_inference.schema.tool_call";

namespace {

// Builds the class on demand, after init_tool_call has registered this function with the module.
void build_tool_call(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("ToolCall", kModule);
  b.doc("A tool call request made when a language model decides to invoke a tool.");
  // id, name and args must be given; a call to a tool without parameters therefore still passes an
  // empty dict. args has text keys but leaves its values open, and data is raw bytes or None.
  b.field("id", str_t)
      .field("name", str_t)
      .field("args", ty::dict_of(str_t, ty::any()))
      .field("data", ty::optional(ty::builtin("bytes")), nb::none());
  b.str_as_repr();
  m.attr("ToolCall") = b.build();
  rt::py::set_all(m, {"ToolCall"});
}

}  // namespace

void init_tool_call() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the tool call schema.");
  rt::py::defer_module(m, &build_tool_call);
}

}  // namespace inference::schema
