// ravu_inference.realtime_session.input_streamer: the input streamers, one module each.
#include "inference/realtime_session/modules.h"

namespace inference::realtime_session {

// Describes the package of input streamers as data and hands it to define_streamer_package. Each
// table row joins a module name, the class it provides, the function that fills the module and its
// doc text; the base streamer has the same form but is passed apart from the table.
void register_input_streamer() {
  // A new streamer needs its row here, with an init function of the same signature as the others.
  // The table is static, so it remains valid after this function returns.
  static const StreamerModule streamers[] = {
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
  define_streamer_package(
      "ravu_inference.realtime_session.input_streamer",
      "[BETA] Modules concerning the input streamers for realtime session modules.",
      {"input_streamer", "BaseInputStreamer", &init_input_streamer,
       "[BETA] Defines the base input streamer."},
      streamers);
}

}  // namespace inference::realtime_session
