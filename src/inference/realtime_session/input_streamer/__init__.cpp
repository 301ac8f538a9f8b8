// ravu_inference.realtime_session.input_streamer: the input streamers, one module each.
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

namespace {

struct Streamer {
  const char* module;  // under the package
  const char* name;
  rt::py::ModuleInit init;
  const char* doc;
};

}  // namespace

void register_input_streamer() {
  constexpr const char* kPackage = "ravu_inference.realtime_session.input_streamer";
  static const Streamer streamers[] = {
      {"event_input_streamer", "EventInputStreamer", &init_event_input_streamer,
       "[BETA] Defines the event input streamer."},
      {"file_input_streamer", "FileInputStreamer", &init_file_input_streamer,
       "[BETA] Defines the file input streamer."},
      {"keyboard_input_streamer", "KeyboardInputStreamer", &init_keyboard_input_streamer,
       "[BETA] Defines the keyboard input streamer."},
      {"linux_camera_input_streamer", "LinuxCameraInputStreamer",
       &init_linux_camera_input_streamer, "[BETA] Defines the Linux camera input streamer."},
      {"linux_mic_input_streamer", "LinuxMicInputStreamer", &init_linux_mic_input_streamer,
       "[BETA] Defines the Linux microphone input streamer."},
      {"windows_mic_input_streamer", "WindowsMicInputStreamer", &init_windows_mic_input_streamer,
       "[BETA] Defines the Windows microphone input streamer."},
  };
  rt::py::define_lazy_module(
      kPackage,
      [](nb::module_& m) {
        for (const Streamer& s : streamers)
          rt::py::reexport(m, nb::module_::import_((std::string(kPackage) + "." + s.module).c_str()),
                           {s.name});
        rt::py::set_all(m,
                        {"EventInputStreamer", "FileInputStreamer", "KeyboardInputStreamer",
                         "LinuxCameraInputStreamer", "LinuxMicInputStreamer",
                         "WindowsMicInputStreamer"});
      },
      "[BETA] Modules concerning the input streamers for realtime session modules.", true);
  rt::py::define_lazy_module(std::string(kPackage) + ".input_streamer", &init_input_streamer,
                             "[BETA] Defines the base input streamer.");
  for (const Streamer& s : streamers)
    rt::py::define_lazy_module(std::string(kPackage) + "." + s.module, s.init, s.doc);
}

}  // namespace inference::realtime_session
