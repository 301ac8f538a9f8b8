// ravu_inference.realtime_session.input_streamer.windows_mic_input_streamer: the Windows
// microphone through PortAudio. PortAudio's thread converts each captured block to
// 16-bit PCM and hands it to the session's loop, which queues it; the coroutine only
// keeps the stream running and watches for the end of the session.
#include <cstring>
#include <optional>

#include "inference/_resample/resampler.h"
#include "inference/realtime_session/io_support.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule =
    "ravu_inference.realtime_session.input_streamer.windows_mic_input_streamer";
// Scales floats of -1.0 to 1.0 to -32767 to 32767, so both signs get the same factor and -32768 is
// not reached from that range.
constexpr int kPcm16Max = 32767;
// Seconds between two looks at the stream and the session; an end of either is noticed about this
// much later at worst, plus the time the check itself takes.
constexpr double kWatchInterval = 0.1;

using rt::coro::Task;

// The numbers are defaults that the module's init replaces with the values of `InputAudioConfig`.
struct Refs {
  rt::py::Immortal cls;
  int sample_rate = 16000, channels = 1;
};

Refs& refs() {
  static Refs* r = new Refs();
  return *r;
}

// Both attributes start as None so that `close` and `deliver_pcm` can run on an instance whose
// capture has not begun.
void streamer_init(nb::handle self) {
  rt::py::lookup("ravu_inference.utils.validate_os")("win", nb::str(class_name(self).c_str()));
  nb::setattr(self, "stream", nb::none());
  nb::setattr(self, "_loop", nb::none());
}

// Hands one block of PCM to the loop (on any thread, with the GIL).
void deliver_pcm(nb::handle self, nb::object pcm) {
  // None before `stream_input` has set it and again after `close`. A block that arrives then, or
  // while the loop is not running, is dropped without an error.
  nb::object loop = self.attr("_loop");
  if (loop.is_none() || !truthy(loop.attr("is_running")())) return;
  nb::object queue = self.attr("input_queue");
  if (queue.is_none()) return;
  // An asyncio queue may be touched only from its loop's thread, hence the detour through
  // `call_soon_threadsafe`. The event itself is built here, on the calling thread; just the
  // `put_nowait` runs on the loop.
  loop.attr("call_soon_threadsafe")(queue.attr("put_nowait"),
                                    make_event("input_audio", pcm, mime_metadata("audio/pcm")));
}

// PortAudio's callback form: `indata` is any float32 buffer of frames x channels.
void audio_callback(nb::handle self, nb::handle indata, nb::args) {
  Py_buffer view;
  // C-contiguous memory lets the loop below walk the block as one flat array, frame by frame; the
  // format flag makes the exporter fill in `view.format`, which the next check needs.
  if (PyObject_GetBuffer(indata.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
    throw nb::python_error();
  // Item size alone would also accept 32-bit integers, so the format must name a native or
  // little-endian float too.
  bool floats = view.itemsize == 4 && view.format && (std::strcmp(view.format, "f") == 0 ||
                                                      std::strcmp(view.format, "<f") == 0 ||
                                                      std::strcmp(view.format, "=f") == 0);
  if (!floats) {
    // Released by hand before raising, since the raise skips the release further down.
    PyBuffer_Release(&view);
    rt::py::raise_type_error("indata must be a buffer of float32 samples.");
  }
  // Counts samples over all channels, not frames: 1600 frames of 2 channels are 12800 bytes, so
  // 3200 samples and 6400 bytes of PCM.
  size_t count = static_cast<size_t>(view.len) / 4;
  std::string pcm(count * 2, '\0');
  const auto* samples = static_cast<const float*>(view.buf);
  for (size_t i = 0; i < count; ++i) {
    // Input beyond full scale leaves the 16-bit range, for example 1.5 x 32767 = 49150.5, so the
    // value goes through `saturate_int16` and not a plain cast.
    int16_t s = resample::saturate_int16(samples[i] * static_cast<float>(kPcm16Max));
    std::memcpy(pcm.data() + 2 * i, &s, 2);
  }
  PyBuffer_Release(&view);
  // Called through the Python attribute, so a subclass that overrides `_deliver_pcm` receives
  // these blocks as well.
  self.attr("_deliver_pcm")(nb::bytes(pcm.data(), pcm.size()));
}

// The stream's callable holds the streamer weakly: the stream is the streamer's own.
nb::object weak_delivery(nb::handle self) {
  nb::object ref = nb::steal(PyWeakref_NewRef(self.ptr(), nullptr));
  if (!ref.is_valid()) throw nb::python_error();
  return nb::cpp_function([ref](nb::object pcm) {
    // Gives a borrowed reference, or None once the streamer is gone, in which case the block is
    // dropped. `nb::borrow` below then holds the streamer for the length of the call.
    nb::handle target(PyWeakref_GetObject(ref.ptr()));
    if (!target.is_none()) nb::borrow(target).attr("_deliver_pcm")(pcm);
  });
}

// Returns when the stream is no longer active and raises whatever `_check_termination` raises;
// `stream_input` handles both ways out.
Task<void> watch(nb::object self, nb::object stream) {
  while (truthy(stream.attr("is_active")())) {
    co_await rt::coro::await_py(self.attr("_check_termination")());
    co_await pause(kWatchInterval);
  }
}

Task<void> stream_input(nb::object self) {
  self.attr("_validate_initialization")();
  nb::object portaudio = engine("ravu_inference._portaudio");
  portaudio.attr("load")();
  // The event record builds its schema on first use, which needs a Python frame: not on
  // PortAudio's thread.
  make_event("input_audio", nb::bytes(""), mime_metadata("audio/pcm"));
  // Must be set before the stream starts, or `deliver_pcm` would find no loop and drop the first
  // blocks.
  nb::setattr(self, "_loop", rt::coro::running_loop());
  const Refs& r = refs();
  nb::object stream = portaudio.attr("InputStream")(weak_delivery(self), r.sample_rate, r.channels);
  // Stored before `start`, so that `close` can still close the stream when starting it fails.
  nb::setattr(self, "stream", stream);
  stream.attr("start")();
  std::optional<nb::python_error> error;
  try {
    co_await watch(self, stream);
  } catch (nb::python_error& e) {
    // Kept rather than rethrown at once, so that the stream is stopped and closed whether the
    // watch returned or raised.
    error.emplace(std::move(e));
  }
  try {
    stream.attr("stop")();
    stream.attr("close")();
  } catch (nb::python_error&) {
    // An error of the watch, such as the end of the session, takes precedence; a failing stop or
    // close is raised only when the watch returned normally.
    if (!error) throw;
  }
  if (error) throw std::move(*error);
}

// Each step runs even when the one before it raised a Python error, and the first error kept is
// raised at the end, after the base class has closed.
Task<void> close(nb::object self) {
  nb::object stream = self.attr("stream");
  std::optional<nb::python_error> error;
  if (!stream.is_none()) {
    try {
      // After a normal run `stream_input` has already stopped the stream, so it is no longer
      // active here.
      if (truthy(stream.attr("is_active")())) stream.attr("stop")();
    } catch (nb::python_error& e) {
      // An ordinary `Exception` from stopping is dropped and the closing goes on; others, such as
      // KeyboardInterrupt, are kept for the end.
      if (!e.matches(PyExc_Exception)) error.emplace(std::move(e));
    }
    try {
      stream.attr("close")();
    } catch (nb::python_error& e) {
      if (!error) error.emplace(std::move(e));
    }
    // Read after the closing, so that blocks dropped while the stream was ending are counted too.
    uint64_t drops = nb::cast<uint64_t>(stream.attr("drops"));
    if (drops)
      self.attr("_logger").attr("warning")(
          nb::str("%s microphone blocks were dropped: handing them to the loop failed."), drops);
  }
  // Cleared before the base class closes, so a late `deliver_pcm` returns at its first check and
  // does not reach for the queue.
  nb::setattr(self, "_loop", nb::none());
  co_await rt::coro::await_py(rt::py::super(*refs().cls, self).attr("close")());
  if (error) throw std::move(*error);
}

}  // namespace

void init_windows_mic_input_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio")
                         .attr("InputAudioConfig");
  // Copied once at import; a later change of the Python constants does not affect streams opened
  // afterwards.
  r.sample_rate = nb::cast<int>(audio.attr("SAMPLE_RATE"));
  r.channels = nb::cast<int>(audio.attr("CHANNELS"));
  m.attr("PCM_16_MAX") = nb::int_(kPcm16Max);

  rt::py::ClassBuilder b("WindowsMicInputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.input_streamer.input_streamer",
                     "BaseInputStreamer"));
  b.doc("[BETA] An input streamer that captures the Windows microphone through PortAudio.");
  b.attr("_additional_message", nb::str("Speak to your microphone to send a message."));
  b.method("__init__", &streamer_init, nb::arg("self"));
  b.method("stream_input", rt::coro::async_fn(b.qualname("stream_input"), &stream_input),
           nb::arg("self"), nb::sig(kStreamInputSig),
           "Captures until the stream stops or the run is terminated, then stops the stream.");
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig),
           "Stops and closes the stream, forgets the loop, then drops the state and queue.");
  b.method("_audio_callback", &audio_callback, nb::arg("self"), nb::arg("indata").none(),
           nb::arg("args"),
           "One captured block (float32, frames x channels) as an input audio event.");
  b.method("_deliver_pcm", &deliver_pcm, nb::arg("self"), nb::arg("pcm").none(),
           nb::sig("def _deliver_pcm(self, pcm: bytes) -> None"),
           "Schedules the event of one block of PCM on the session's loop.");
  r.cls = b.build();
  m.attr("WindowsMicInputStreamer") = *r.cls;
  rt::py::set_all(m, {"PCM_16_MAX", "WindowsMicInputStreamer"});
}

}  // namespace inference::realtime_session
