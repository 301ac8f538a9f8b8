// ravu_inference.realtime_session.output_streamer.windows_speaker_output_streamer: the
// model's voice through PortAudio's default output device, written from worker threads.
#include <optional>

#include "inference/realtime_session/io_support.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Plays the session's audio events through a PortAudio output stream whose writes run in worker
// threads, off the event loop. Importing the module copies rate, channels and delay from
// `OutputAudioConfig` into `refs()`; `initialize` opens the stream with them and `play` checks
// chunk sizes against them. `initialize` must precede `handle`, which raises without a state.
// `close` lets a running write finish before it releases the stream, and the state goes last.
constexpr const char* kModule =
    "ravu_inference.realtime_session.output_streamer.windows_speaker_output_streamer";

using rt::coro::Task;

struct Refs {
  rt::py::Immortal cls;
  // These are only starting values; the init function overwrites all three from
  // `OutputAudioConfig`.
  int sample_rate = 24000, channels = 1;
  double delay = 0.01;
};

// Never deleted, so no static destructor touches the class reference at process exit.
Refs& refs() {
  static Refs* r = new Refs();
  return *r;
}

Task<void> initialize(nb::object self, nb::object state) {
  rt::py::lookup("ravu_inference.utils.validate_os")("win", nb::str(class_name(self).c_str()));
  nb::object portaudio = engine("ravu_inference._portaudio");
  // Loading comes before the base `initialize`, so a PortAudio that fails to load leaves the
  // streamer without a state and without a logged start line.
  portaudio.attr("load")();
  co_await rt::coro::await_py(rt::py::super(*refs().cls, self).attr("initialize")(state));
  const Refs& r = refs();
  // The stream is stored before it is started. If `start` raises, `release_stream` can still find
  // the stream and close it.
  nb::setattr(self, "stream", portaudio.attr("OutputStream")(r.sample_rate, r.channels));
  self.attr("stream").attr("start")();
}

Task<void> play(nb::object self, nb::object data) {
  // One frame is a 16-bit sample for each channel: 2 bytes in mono, 4 in stereo.
  size_t frame = 2 * static_cast<size_t>(refs().channels);
  // A chunk that ends inside a frame is refused before it reaches the device. In mono, 4801 bytes
  // leave a remainder of 1 and raise ValueError; 4800 bytes pass, and so does an empty chunk.
  if (nb::len(data) % frame)
    rt::py::raise_value_error("Audio of " + std::to_string(nb::len(data)) +
                              " bytes is not a whole number of 16-bit frames.");
  // The write can block until the device takes the samples, so it runs in an executor. It is
  // tracked so that `release_stream` can wait for it even when this coroutine has been cancelled.
  co_await tracked(self, in_executor(self.attr("stream").attr("write"), data));
  co_await pause(refs().delay);
}

Task<void> handle(nb::object self, nb::object event) {
  self.attr("_validate_initialization")();
  if (!equals(event.attr("data_type"), *schema().audio)) co_return;
  co_await play_or_cancel(play(self, event.attr("data")));
}

Task<void> release_stream(nb::object self) {
  // A write still running in a worker thread ends before the stream is stopped.
  co_await wait_in_flight(self);
  nb::object stream = self.attr("stream");
  // None when `initialize` never opened a stream.
  if (stream.is_none()) co_return;
  try {
    // An inactive stream is closed without being stopped first.
    if (truthy(stream.attr("is_active")())) stream.attr("stop")();
    stream.attr("close")();
  } catch (nb::python_error& e) {
    // Ordinary errors from the device are swallowed so that closing can go on to drop the state.
    // Exceptions outside `Exception`, such as a cancellation or KeyboardInterrupt, still
    // propagate.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

Task<void> close(nb::object self) {
  co_await close_after(release_stream(self), nb::borrow(*refs().cls), self);
}

}  // namespace

void init_windows_speaker_output_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio")
                         .attr("OutputAudioConfig");
  // Rate and channels have to describe the PCM that the session emits, since the samples are
  // written to the device without conversion.
  r.sample_rate = nb::cast<int>(audio.attr("SAMPLE_RATE"));
  r.channels = nb::cast<int>(audio.attr("CHANNELS"));
  r.delay = nb::cast<double>(audio.attr("DELAY"));

  rt::py::ClassBuilder b("WindowsSpeakerOutputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.output_streamer.output_streamer",
                     "BaseOutputStreamer"));
  b.doc("[BETA] An output streamer that plays the model's audio on the Windows speakers "
        "through PortAudio.");
  // Class-level None values let `close` run on an instance that was never initialized.
  b.attr("stream", nb::none());
  b.attr("_call_in_flight", nb::none());
  b.attr("_additional_message", nb::str("Audio will be played through your speakers."));
  b.method("initialize", rt::coro::async_fn(b.qualname("initialize"), &initialize),
           nb::arg("self"), nb::arg("state").none(), nb::sig(kInitializeOutputSig),
           "Checks the system, loads PortAudio, logs the start line, opens and starts the stream.");
  b.method("handle", rt::coro::async_fn(b.qualname("handle"), &handle), nb::arg("self"),
           nb::arg("event").none(), nb::sig(kHandleSig),
           "Writes the audio of an audio event in a worker thread, then pauses briefly.");
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig),
           "Waits for a write in progress, stops and closes the stream, then drops the state.");
  r.cls = b.build();
  m.attr("WindowsSpeakerOutputStreamer") = *r.cls;
  rt::py::set_all(m, {"WindowsSpeakerOutputStreamer"});
}

}  // namespace inference::realtime_session
