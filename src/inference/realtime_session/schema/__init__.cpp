// ravu_inference.realtime_session.schema: the event and state records of a realtime run.
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

// Registers the package and its two submodules, each with the function that fills it. The
// package's function imports both submodules by their full names, so a renamed submodule must
// change in its own registration and in that import string.
void register_schema() {
  rt::py::define_lazy_module(
      "ravu_inference.realtime_session.schema",
      [](nb::module_& m) {
        rt::py::reexport(m,
                         nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event"),
                         {"RealtimeActivityType", "RealtimeEventType", "RealtimeDataType",
                          "RealtimeEvent"});
        rt::py::reexport(m,
                         nb::module_::import_("ravu_inference.realtime_session.schema.realtime_state"),
                         {"RealtimeState"});
        // Repeats the names re-exported above, four from the event module and one from the state
        // module; a name added to one list belongs in the other too.
        rt::py::set_all(m, {"RealtimeActivityType", "RealtimeEventType", "RealtimeDataType",
                            "RealtimeEvent", "RealtimeState"});
      },
      "[BETA] Modules concerning the schema of the realtime sessions.", true);
  rt::py::define_lazy_module("ravu_inference.realtime_session.schema.realtime_event",
                             &init_realtime_event,
                             "[BETA] Defines the event record of the realtime sessions.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.schema.realtime_state",
                             &init_realtime_state,
                             "[BETA] Defines the shared state of a realtime session run.");
}

}  // namespace inference::realtime_session
