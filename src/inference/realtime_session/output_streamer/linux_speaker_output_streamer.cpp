// ravu_inference.realtime_session.output_streamer.linux_speaker_output_streamer: the
// model's voice through ALSA's `aplay`, fed on its standard input.
#include <optional>

#include "inference/realtime_session/io_support.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Plays the session's audio events by piping raw 16-bit PCM into an `aplay` child process.
// Importing the module builds the command line and the class and stores both in `refs()`, which
// the coroutines read later. `initialize` has to come first: it sets the state through the base
// class and then starts the child. `handle` raises without that state, drops events that are not
// audio and writes the rest one chunk at a time. `close` stops the child before the state is
// dropped.
constexpr const char* kModule =
    "ravu_inference.realtime_session.output_streamer.linux_speaker_output_streamer";

using rt::coro::Task;

struct Refs {
  rt::py::Immortal cls, command;
  double delay = 0.01;
};

// The object is never deleted, so no static destructor touches its Python references at process
// exit.
Refs& refs() {
  static Refs* r = new Refs();
  return *r;
}

Task<void> initialize(nb::object self, nb::object state) {
  // The check runs first: if it raises, neither the state nor a process has been set.
  rt::py::lookup("ravu_inference.utils.validate_os")("linux", nb::str(class_name(self).c_str()));
  // The super call starts from the stored class, not from the type of `self`; with a subclass
  // instance the latter would find this same method again and recurse.
  co_await rt::coro::await_py(rt::py::super(*refs().cls, self).attr("initialize")(state));
  nb::object subprocess = rt::py::import("asyncio.subprocess");
  // The `*` unpacks the command list into separate arguments. Only stdin becomes a pipe; what the
  // child writes to stderr is discarded.
  nb::object process = co_await rt::coro::await_py(rt::py::import("asyncio").attr("create_subprocess_exec")(
      *refs().command.get(),
      nb::arg("stdin") = subprocess.attr("PIPE"), nb::arg("stderr") = subprocess.attr("DEVNULL")));
  nb::setattr(self, "play_process", process);
}

Task<void> play(nb::object self, nb::object data) {
  nb::object input = self.attr("play_process").attr("stdin");
  input.attr("write")(data);
  // `write` only buffers. `drain` waits while the pipe's buffer is too full, so a model that is
  // faster than playback cannot grow it without bound.
  co_await rt::coro::await_py(input.attr("drain")());
  co_await pause(refs().delay);
}

Task<void> handle(nb::object self, nb::object event) {
  self.attr("_validate_initialization")();
  if (!equals(event.attr("data_type"), *schema().audio)) co_return;
  co_await play_or_cancel(play(self, event.attr("data")));
}

Task<void> stop_player(nb::object self) {
  nb::object process = self.attr("play_process");
  // Still None when `initialize` never got as far as starting aplay; there is nothing to stop
  // then.
  if (process.is_none()) co_return;
  nb::object input = process.attr("stdin");
  // Closing the pipe gives aplay its end of input before `stop_child` deals with the process.
  if (!input.is_none()) input.attr("close")();
  co_await stop_child(process, self.attr("_logger"));
}

Task<void> close(nb::object self) {
  co_await close_after(stop_player(self), nb::borrow(*refs().cls), self);
}

}  // namespace

void init_linux_speaker_output_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio")
                         .attr("OutputAudioConfig");
  // Raw input carries no header, so sample format, channels and rate must all be on the command
  // line. With 1 channel at 24000 Hz it reads `aplay -f S16_LE -c 1 -r 24000 -t raw -`, where the
  // last `-` means standard input.
  nb::list command;
  for (nb::handle part : {nb::str("aplay"), nb::str("-f"), nb::str("S16_LE"), nb::str("-c"),
                          nb::str(rt::py::str(audio.attr("CHANNELS")).c_str()), nb::str("-r"),
                          nb::str(rt::py::str(audio.attr("SAMPLE_RATE")).c_str()), nb::str("-t"), nb::str("raw"),
                          nb::str("-")})
    command.append(part);
  // `initialize` reads this reference, so rebinding `PLAY_CMD` in the module does not change the
  // command it runs.
  r.command = command;
  r.delay = nb::cast<double>(audio.attr("DELAY"));
  m.attr("PLAY_CMD") = command;
  rt::py::module_types(m, {{"PLAY_CMD", "list[str]"}});

  rt::py::ClassBuilder b("LinuxSpeakerOutputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.output_streamer.output_streamer",
                     "BaseOutputStreamer"));
  b.doc("[BETA] An output streamer that plays the model's audio with ALSA's aplay.");
  // A class-level None lets `stop_player` read the attribute on an instance that was never
  // initialized.
  b.attr("play_process", nb::none());
  b.attr("_additional_message", nb::str("Audio will be played through your speakers."));
  b.method("initialize", rt::coro::async_fn(b.qualname("initialize"), &initialize),
           nb::arg("self"), nb::arg("state").none(), nb::sig(kInitializeOutputSig),
           "Checks the system, keeps the state, logs the start line and starts aplay.");
  b.method("handle", rt::coro::async_fn(b.qualname("handle"), &handle), nb::arg("self"),
           nb::arg("event").none(), nb::sig(kHandleSig),
           "Writes the audio of an audio event to the player, drains and pauses briefly.");
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig),
           "Closes the player's input, terminates and reaps it, then drops the state.");
  rt::py::attribute_types(b, {{"play_process", "asyncio.subprocess.Process | None"}});
  // Must be set before an instance is used, because `initialize` and `close` pass this class on.
  r.cls = b.build();
  m.attr("LinuxSpeakerOutputStreamer") = *r.cls;
  rt::py::set_all(m, {"LinuxSpeakerOutputStreamer", "PLAY_CMD"});
}

}  // namespace inference::realtime_session
