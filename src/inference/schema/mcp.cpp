// ravu_inference.schema.mcp: calls a model made to tools of MCP servers.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

// Registers a module with one record type, MCPCall, that holds what was called, with which
// arguments, and what came back. init_mcp only declares the module and hands build_mcp to
// defer_module; the type itself is made in that callback.
constexpr const char* kModule = "ravu_inference.schema.mcp";

namespace {

void build_mcp(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("MCPCall", kModule);
  b.doc("Defines an MCP call.");
  // Each field has a default, so an instance can start empty; args takes a factory rather than one
  // shared dict.
  b.field("id", str_t, nb::str(""))
      .field("server_name", str_t, nb::str(""))
      .field("tool_name", str_t, nb::str(""))
      .field_factory("args", ty::dict_of(str_t, ty::any()), ty::builtin("dict"))
      .field("output", ty::optional(str_t), nb::none());
  b.str_as_repr();
  m.attr("MCPCall") = b.build();
  rt::py::set_all(m, {"MCPCall"});
}

}  // namespace

void init_mcp() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the MCP related schemas.");
  rt::py::defer_module(m, &build_mcp);
}

}  // namespace inference::schema
