// ravu_core.schema: records shared by model clients: tools, chunks, context text.
#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core {

void init_schema() {
  nb::module_ m = rt::py::define_module("ravu_core.schema", "Shared records.", true);
  schema::init_chunk();
  schema::init_context_config();
  schema::init_tool();
  rt::py::reexport(m, rt::py::import("ravu_core.schema.chunk"), {"Chunk"});
  rt::py::reexport(m, rt::py::import("ravu_core.schema.context_config"), {"ContextConfig"});
  rt::py::reexport(m, rt::py::import("ravu_core.schema.tool"), {"Tool"});
  rt::py::set_all(m, {"Chunk", "ContextConfig", "Tool"});
}

}  // namespace core
