// ravu_core.event: events and the emitter that delivers them.
#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core {

// Defines the package, then its two submodules, and last republishes their public names on it. The
// submodules come before the imports because those look them up by name.
void init_event() {
  nb::module_ m = rt::py::define_module("ravu_core.event", "Events and their emitter.", true);
  event::init_schema();
  event::init_event_emitter();
  rt::py::reexport(m, rt::py::import("ravu_core.event.schema"),
                   {"Event", "EventLevel", "EventType", "EventTypeSuffix"});
  rt::py::reexport(m, rt::py::import("ravu_core.event.event_emitter"), {"EventEmitter"});
  rt::py::set_all(m, {"Event", "EventEmitter", "EventLevel", "EventType", "EventTypeSuffix"});
}

}  // namespace core
