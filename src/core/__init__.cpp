// ravu_core: the base package (logging, retry, events, components, tools, capture,
// concurrency and value helpers, errors) that ravu_inference builds on.
#include "core/modules.h"
#include "rt/py/module_tree.h"

NB_MODULE(ravu_core, m) {
  m.doc() = "Base services shared by model clients: logging, retry, events and helpers.";
  rt::py::make_package(m);
  core::init_utils(m);
}
