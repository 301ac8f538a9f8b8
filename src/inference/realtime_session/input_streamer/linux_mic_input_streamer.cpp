// ravu_inference.realtime_session.input_streamer.linux_mic_input_streamer: the Linux
// microphone through ALSA's `arecord`, read from its standard output in chunks of at
// most 0.1 s of 16 kHz mono 16-bit PCM.
#include "inference/realtime_session/io_support.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule = "ravu_inference.realtime_session.input_streamer.linux_mic_input_streamer";

using rt::coro::Task;

// Filled in by `init_linux_mic_input_streamer` and read by the coroutines at run time.
// `chunk_size` stays a Python int because it goes straight to the reader's `read`.
struct Refs {
  rt::py::Immortal cls, command, chunk_size;
};

// The object is allocated once and not deleted, so no destructor touches its Python references at
// process exit.
Refs& refs() {
  static Refs* r = new Refs();
  return *r;
}

void streamer_init(nb::handle self) {
  rt::py::lookup("ravu_inference.utils.validate_os")("linux", nb::str(class_name(self).c_str()));
}

Task<void> stream_input(nb::object self) {
  // Comes before the child is started, so a streamer that fails this check leaves no process
  // behind.
  self.attr("_validate_initialization")();
  nb::object asyncio = rt::py::import("asyncio");
  nb::object subprocess = rt::py::import("asyncio.subprocess");
  nb::object queue = self.attr("input_queue");
  // The list is unpacked into separate arguments, with no shell in between. What the recorder
  // writes to standard error is discarded, so it can neither mix with the samples nor fill a pipe
  // that has no reader.
  nb::object process = co_await rt::coro::await_py(asyncio.attr("create_subprocess_exec")(
      *refs().command.get(),
      nb::arg("stdout") = subprocess.attr("PIPE"), nb::arg("stderr") = subprocess.attr("DEVNULL")));
  // Stored before the first read, so that `close` finds the child even when this coroutine is
  // cancelled in the loop below.
  nb::setattr(self, "record_process", process);
  nb::object stdout_ = process.attr("stdout");
  for (;;) {
    // `read(n)` returns as soon as some bytes are there, so a chunk may be shorter than
    // `chunk_size`; an empty one means the pipe has ended.
    nb::object chunk = co_await rt::coro::await_py(stdout_.attr("read")(*refs().chunk_size));
    if (nb::len(chunk) == 0) co_return;
    // When this check raises, the chunk just read is not queued.
    co_await rt::coro::await_py(self.attr("_check_termination")());
    co_await rt::coro::await_py(
        queue.attr("put")(make_event("input_audio", chunk, mime_metadata("audio/pcm"))));
  }
}

Task<void> stop_recorder(nb::object self) {
  // Still None when `stream_input` did not get as far as starting the child; then there is nothing
  // to stop.
  nb::object process = self.attr("record_process");
  if (!process.is_none()) co_await stop_child(process, self.attr("_logger"));
}

Task<void> close(nb::object self) {
  // Passing this class, not the type of `self`, makes `super` resolve to the base's `close` for
  // subclasses too.
  co_await close_after(stop_recorder(self), nb::borrow(*refs().cls), self);
}

}  // namespace

void init_linux_mic_input_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio")
                         .attr("InputAudioConfig");
  nb::object rate = audio.attr("SAMPLE_RATE"), channels = audio.attr("CHANNELS");
  nb::list command;
  // With 1 channel at 16000 Hz this gives `arecord -f S16_LE -c 1 -r 16000 -t raw -`. The raw type
  // writes no file header, so the first chunk already holds samples.
  for (nb::handle part : {nb::str("arecord"), nb::str("-f"), nb::str("S16_LE"), nb::str("-c"),
                          nb::str(channels), nb::str("-r"), nb::str(rate), nb::str("-t"),
                          nb::str("raw"), nb::str("-")})
    command.append(part);
  // The product in the order written, truncated: 16000 x 1 x 0.1 x 2 = 3200.
  nb::object size = rate * channels * audio.attr("CHUNK_DURATION") * audio.attr("BYTES_PER_SAMPLE");
  r.chunk_size = rt::py::lookup("builtins.int")(size);
  // The module's `RECORD_CMD` is the same list, so a change made in place reaches the next
  // recording, while rebinding the module attribute does not.
  r.command = command;
  m.attr("RECORD_CMD") = command;
  rt::py::module_types(m, {{"RECORD_CMD", "list[str]"}});
  m.attr("CHUNK_SIZE") = *r.chunk_size;

  rt::py::ClassBuilder b("LinuxMicInputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.input_streamer.input_streamer",
                     "BaseInputStreamer"));
  b.doc("[BETA] An input streamer that records the Linux microphone with ALSA's arecord.");
  // A default on the class, which lets `close` run on an instance that has not streamed.
  b.attr("record_process", nb::none());
  b.attr("_additional_message", nb::str("Speak to your microphone to send a message."));
  b.method("__init__", &streamer_init, nb::arg("self"));
  b.method("stream_input", rt::coro::async_fn(b.qualname("stream_input"), &stream_input),
           nb::arg("self"), nb::sig(kStreamInputSig),
           "Starts arecord and queues each read of its output until the output ends.");
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig),
           "Terminates and reaps the recorder, then drops the state and queue.");
  rt::py::attribute_types(b, {{"record_process", "asyncio.subprocess.Process | None"}});
  r.cls = b.build();
  m.attr("LinuxMicInputStreamer") = *r.cls;
  rt::py::set_all(m, {"CHUNK_SIZE", "LinuxMicInputStreamer", "RECORD_CMD"});
}

}  // namespace inference::realtime_session
