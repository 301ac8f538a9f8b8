// ravu_inference.realtime_session.output_streamer: the output streamers, one module each.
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

void register_output_streamer() {
  constexpr const char* kPackage = "ravu_inference.realtime_session.output_streamer";
  // The console streamer derives from the event streamer, which its module loads first.
  static const Streamer streamers[] = {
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
  rt::py::define_lazy_module(
      kPackage,
      [](nb::module_& m) {
        for (const Streamer& s : streamers)
          rt::py::reexport(m, nb::module_::import_((std::string(kPackage) + "." + s.module).c_str()),
                           {s.name});
        rt::py::set_all(m,
                        {"ConsoleOutputStreamer", "EventOutputStreamer", "FileOutputStreamer",
                         "LinuxSpeakerOutputStreamer", "WindowsSpeakerOutputStreamer"});
      },
      "[BETA] Modules concerning the output streamers for realtime session modules.", true);
  rt::py::define_lazy_module(std::string(kPackage) + ".output_streamer", &init_output_streamer,
                             "[BETA] Defines the base output streamer.");
  for (const Streamer& s : streamers)
    rt::py::define_lazy_module(std::string(kPackage) + "." + s.module, s.init, s.doc);
}

}  // namespace inference::realtime_session
