// ravu_inference.realtime_session.input_streamer: the input streamers, one module each.
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

void register_input_streamer() {
  constexpr const char* kPackage = "ravu_inference.realtime_session.input_streamer";
  rt::py::define_lazy_module(
      kPackage,
      [](nb::module_& m) {
        rt::py::reexport(
            m, nb::module_::import_("ravu_inference.realtime_session.input_streamer.keyboard_input_streamer"),
            {"KeyboardInputStreamer"});
        // The device, file and event streamers are exported here once they are built.
        rt::py::set_all(m,
                        {"EventInputStreamer", "FileInputStreamer", "KeyboardInputStreamer",
                         "LinuxCameraInputStreamer", "LinuxMicInputStreamer",
                         "WindowsMicInputStreamer"},
                        {"EventInputStreamer", "FileInputStreamer", "LinuxCameraInputStreamer",
                         "LinuxMicInputStreamer", "WindowsMicInputStreamer"});
      },
      "[BETA] Modules concerning the input streamers of the realtime sessions.", true);
  rt::py::define_lazy_module("ravu_inference.realtime_session.input_streamer.input_streamer",
                             &init_input_streamer, "[BETA] Defines the base input streamer.");
  rt::py::define_lazy_module(
      "ravu_inference.realtime_session.input_streamer.keyboard_input_streamer",
      &init_keyboard_input_streamer, "[BETA] Defines the keyboard input streamer.");
}

}  // namespace inference::realtime_session
