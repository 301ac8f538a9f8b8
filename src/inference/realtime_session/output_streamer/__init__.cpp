// ravu_inference.realtime_session.output_streamer: the output streamers, one module each.
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

void register_output_streamer() {
  rt::py::define_lazy_module(
      "ravu_inference.realtime_session.output_streamer",
      [](nb::module_& m) {
        rt::py::reexport(
            m, nb::module_::import_("ravu_inference.realtime_session.output_streamer.console_output_streamer"),
            {"ConsoleOutputStreamer"});
        rt::py::reexport(
            m, nb::module_::import_("ravu_inference.realtime_session.output_streamer.event_output_streamer"),
            {"EventOutputStreamer"});
        // The file and speaker streamers are exported here once they are built.
        rt::py::set_all(m,
                        {"ConsoleOutputStreamer", "EventOutputStreamer", "FileOutputStreamer",
                         "LinuxSpeakerOutputStreamer", "WindowsSpeakerOutputStreamer"},
                        {"FileOutputStreamer", "LinuxSpeakerOutputStreamer",
                         "WindowsSpeakerOutputStreamer"});
      },
      "[BETA] Modules concerning the output streamers of the realtime sessions.", true);
  rt::py::define_lazy_module("ravu_inference.realtime_session.output_streamer.output_streamer",
                             &init_output_streamer, "[BETA] Defines the base output streamer.");
  rt::py::define_lazy_module(
      "ravu_inference.realtime_session.output_streamer.event_output_streamer",
      &init_event_output_streamer, "[BETA] Defines the event output streamer.");
  rt::py::define_lazy_module(
      "ravu_inference.realtime_session.output_streamer.console_output_streamer",
      &init_console_output_streamer, "[BETA] Defines the console output streamer.");
}

}  // namespace inference::realtime_session
