// ravu_inference.realtime_session.output_streamer: the output streamers, one module each.
#include "inference/realtime_session/modules.h"

namespace inference::realtime_session {

// Lists the output streamer modules in one static table and hands it to the package definition.
// Each row pairs a module name with the class it offers, the function that fills the module, and
// its docstring. The base streamer travels as a separate argument. The init functions appear here
// only as pointers; nothing in this function calls them directly.
void register_output_streamer() {
  // The console streamer's module loads the event streamer's first: it derives from it.
  static const StreamerModule streamers[] = {
      {"console_output_streamer", "ConsoleOutputStreamer", &init_console_output_streamer,
       "[BETA] Defines the console output streamer."},
      {"event_output_streamer", "EventOutputStreamer", &init_event_output_streamer,
       "[BETA] Defines the event output streamer."},
      {"file_output_streamer", "FileOutputStreamer", &init_file_output_streamer,
       "[BETA] Defines the file output streamer."},
      {"linux_speaker_output_streamer", "LinuxSpeakerOutputStreamer",
       &init_linux_speaker_output_streamer, "[BETA] Defines the Linux speaker output streamer."},
      {"windows_speaker_output_streamer", "WindowsSpeakerOutputStreamer",
       &init_windows_speaker_output_streamer,
       "[BETA] Defines the Windows speaker output streamer."},
  };
  // BaseOutputStreamer stands apart from the table because the event and file streamers fetch it
  // as their base class.
  define_streamer_package(
      "ravu_inference.realtime_session.output_streamer",
      "[BETA] Modules concerning the output streamers for realtime session modules.",
      {"output_streamer", "BaseOutputStreamer", &init_output_streamer,
       "[BETA] Defines the base output streamer."},
      streamers);
}

}  // namespace inference::realtime_session
