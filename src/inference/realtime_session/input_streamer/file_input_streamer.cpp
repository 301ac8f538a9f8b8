// ravu_inference.realtime_session.input_streamer.file_input_streamer: one local file
// replayed into a session. Audio is decoded to the input PCM format ahead of the loop by
// the audio engine and sent frame by frame at about 1.4 times real time, then a block
// of silence; any other file is sent whole as one user text event.
#include <cmath>
#include <optional>
#include <string>

#include "inference/realtime_session/io_support.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/loop.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/file.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Sends a file down one of two paths, chosen once in the constructor from the MIME type guessed
// for its name. Text is read whole in a worker and queued as a single event. Audio goes through a
// decoder object whose chunks are queued one at a time, with a pause after each, then a remainder
// and the closing silence. Both paths run inside `stream_input`, which closes the streamer
// afterwards whether they succeed or fail. The audio rates live in a module-wide `Refs` that the
// init function fills from the configuration.
constexpr const char* kModule = "ravu_inference.realtime_session.input_streamer.file_input_streamer";
constexpr double kBufferFactor = 0.7;

using rt::coro::Task;

// The numbers are only starting values: the init function overwrites them from `InputAudioConfig`
// when the module is set up, and the pacing and silence sums read them from here.
struct Refs {
  rt::py::Immortal cls;
  double sample_rate = 16000;
  double bytes_per_sample = 2;
};

Refs& refs() {
  // Allocated once and never freed, so no destructor touches Python objects while the process
  // exits.
  static Refs* r = new Refs();
  return *r;
}

// The file-system name of a text, bytes or path-like object.
std::string fs_name(nb::handle path) {
  PyObject* encoded = nullptr;
  // The converter hands back a new bytes object that this function owns, so its content is copied
  // out before the reference is released. It raises for other types and for names with an embedded
  // null.
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
  std::string out(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return out;
}

double silence_seconds(nb::handle value) {
  // Python's bool is a subclass of int, so without the last test True would count as one second.
  bool number = (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr());
  double seconds = number ? PyFloat_AsDouble(value.ptr()) : NAN;
  // An int too large for a double makes the conversion raise OverflowError; that error has to go
  // out before the range test below builds its own.
  if (PyErr_Occurred()) throw nb::python_error();
  // A value that is not a number arrives here as NAN, so wrong types, infinities and negative
  // numbers share one ValueError. Zero is accepted.
  if (!std::isfinite(seconds) || seconds < 0)
    rt::py::raise_value_error("silence_duration must be a finite number of seconds >= 0, not " +
                              rt::py::repr(value) + ".");
  return seconds;
}

void streamer_init(nb::handle self, nb::object file_path, nb::object silence_duration) {
  static constinit rt::py::Once exists{[] { return rt::py::lookup("os.path.exists"); }};
  if (!truthy(exists(file_path))) {
    PyErr_SetString(PyExc_FileNotFoundError, ("File not found: " + rt::py::str(file_path)).c_str());
    throw nb::python_error();
  }
  // Called only for its check, so a bad duration fails at construction rather than after the audio
  // has been sent. The object is stored as given and converted again in `stream_decoded`, because
  // the attribute can be reassigned in between.
  silence_seconds(silence_duration);
  nb::setattr(self, "file_path", file_path);
  nb::setattr(self, "silence_duration", silence_duration);
  // Looked up on the instance, so a subclass that overrides `_detect_type` decides which path
  // `stream_body` takes.
  nb::object type = self.attr("_detect_type")(file_path);
  nb::setattr(self, "_type", type);
  nb::setattr(self, "_additional_message",
              nb::str(("Streaming " + rt::py::str(type.attr("value")) + " from " +
                       rt::py::str(file_path)).c_str()));
}

nb::object detect_type(nb::handle, nb::object path) {
  nb::object guessed = rt::py::import("mimetypes").attr("guess_type")(path)[0];
  const Schema& s = schema();
  // On a str this is a substring test: "song.mp3" gives "audio/mpeg", which contains "audio". A
  // name with no known type gives None and falls through to text. A failed test returns -1, not 1,
  // and its error is raised below.
  if (!guessed.is_none() && PySequence_Contains(guessed.ptr(), nb::str("audio").ptr()) == 1)
    return nb::borrow(*s.audio);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(*s.text);
}

Task<nb::object> build_text_event(nb::object self) {
  nb::object path = self.attr("file_path");
  std::string file = fs_name(path);
  // The worker gets its own copy of the file name and returns plain C++ values, so it handles no
  // Python objects. A failure comes back as an error number and becomes an OSError only after the
  // await.
  auto read = [file] {
    std::pair<int, std::string> out;
    out.first = rt::py::read_whole_file(file, out.second);
    return out;
  };
  auto [err, content] = co_await rt::coro::run_blocking(std::move(read));
  if (err) rt::py::raise_os_error(err, path);
  PyObject* text = PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "ignore");
  if (!text) throw nb::python_error();
  co_return schema().event.attr("input_text")(nb::steal(text));
}

Task<void> put_audio(nb::object self, nb::object queue, nb::object chunk) {
  // Checked before each audio event, the silence included, so a terminated run stops at the next
  // chunk instead of playing the file out.
  co_await rt::coro::await_py(self.attr("_check_termination")());
  co_await rt::coro::await_py(
      queue.attr("put")(make_event("input_audio", chunk, mime_metadata("audio/pcm"))));
}

Task<void> stream_decoded(nb::object self, nb::object queue, nb::object decoder) {
  const Refs& r = refs();
  for (;;) {
    // Chunks decoded ahead are taken on the loop; only an empty buffer waits in a worker.
    nb::object chunk;
    if (truthy(decoder.attr("ready")))
      chunk = decoder.attr("read")();
    else
      chunk = co_await rt::coro::await_py(in_executor(decoder.attr("read")));
    // None marks the end of the decoded chunks, not an error.
    if (chunk.is_none()) break;
    // The pause is 0.7 of the chunk's playing time. With 16000 samples per second and 2 bytes
    // each, 3200 bytes play for 0.1 s and are followed by a pause of 0.07 s, so the receiver
    // builds up a lead.
    double seconds = static_cast<double>(nb::len(chunk)) / (r.sample_rate * r.bytes_per_sample) * kBufferFactor;
    co_await put_audio(self, queue, std::move(chunk));
    co_await pause(seconds);
  }
  nb::object tail = decoder.attr("tail")();
  if (nb::len(tail) > 0) co_await put_audio(self, queue, std::move(tail));
  // Fractions of a sample are cut off. At 16000 samples per second, 5.0 seconds give 80000
  // samples, or 160000 zero bytes, sent as one event without a pause. A duration of 0 still queues
  // an event, with empty data.
  double samples = std::trunc(r.sample_rate * silence_seconds(self.attr("silence_duration")));
  std::string silence(static_cast<size_t>(samples) * 2, '\0');
  co_await put_audio(self, queue, nb::bytes(silence.data(), silence.size()));
}

Task<void> stream_audio(nb::object self, nb::object queue) {
  nb::object audio = engine("ravu_inference._audio");
  nb::object decoder = co_await rt::coro::await_py(
      in_executor(audio.attr("FileDecoder"), self.attr("file_path")));
  // Holds a Python error, cancellation included, until the decoder has been closed; it is then
  // thrown on unchanged.
  std::optional<nb::python_error> error;
  try {
    co_await stream_decoded(self, queue, decoder);
  } catch (nb::python_error& e) {
    error.emplace(std::move(e));
  }
  decoder.attr("close")();
  if (error) throw std::move(*error);
}

Task<void> stream_body(nb::object self) {
  nb::object queue = self.attr("input_queue");
  if (equals(self.attr("_type"), *schema().text)) {
    nb::object event = co_await rt::coro::await_py(self.attr("_build_text_event")());
    co_await rt::coro::await_py(queue.attr("put")(event));
  } else {
    co_await stream_audio(self, queue);
  }
}

Task<void> stream_input(nb::object self) {
  // Stands before the try block, so a streamer that was never initialized gets the plain
  // AttributeError, neither wrapped nor followed by `close`.
  self.attr("_validate_initialization")();
  // C++ forbids `co_await` inside a catch handler, so the error is carried out of it and `close`
  // can be awaited on both outcomes.
  std::optional<nb::python_error> error;
  try {
    co_await stream_body(self);
  } catch (nb::python_error& e) {
    error.emplace(std::move(e));
  }
  co_await rt::coro::await_py(self.attr("close")());
  if (!error) co_return;
  // CancelledError derives from BaseException, not Exception, so cancellation leaves here
  // unchanged and the loop still sees the task as cancelled. Ordinary errors are wrapped below
  // with their cause attached.
  if (!error->matches(PyExc_Exception)) throw std::move(*error);
  nb::object cause = rt::py::error_value(*error);
  rt::py::raise_from(PyExc_RuntimeError, "Failed to stream file input: " + rt::py::str(cause), cause);
}

}  // namespace

void init_file_input_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio")
                         .attr("InputAudioConfig");
  // Read once at module set-up; changing the configuration class later does not alter the pacing.
  r.sample_rate = nb::cast<double>(audio.attr("SAMPLE_RATE"));
  r.bytes_per_sample = nb::cast<double>(audio.attr("BYTES_PER_SAMPLE"));
  m.attr("AUDIO_FORMAT") = nb::str("s16");
  m.attr("AUDIO_LAYOUT") = nb::str("mono");
  m.attr("STREAMING_BUFFER_FACTOR") = nb::float_(kBufferFactor);

  rt::py::ClassBuilder b("FileInputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.input_streamer.input_streamer",
                     "BaseInputStreamer"));
  b.doc("[BETA] An input streamer that sends one local file: audio (by its name's MIME type) "
        "as paced PCM chunks followed by silence, anything else as one text event.");
  b.method("__init__", &streamer_init, nb::arg("self"), nb::arg("file_path").none(),
           nb::arg("silence_duration").none() = 5.0);
  b.method("stream_input", rt::coro::async_fn(b.qualname("stream_input"), &stream_input),
           nb::arg("self"), nb::sig(kStreamInputSig),
           "Sends the file, then closes the streamer; a failure is raised as RuntimeError.");
  b.method("_detect_type", &detect_type, nb::arg("self"), nb::arg("path").none(),
           "AUDIO when the MIME type guessed from the name contains 'audio', else TEXT.");
  b.method("_build_text_event",
           rt::coro::async_fn(b.qualname("_build_text_event"), &build_text_event), nb::arg("self"),
           "The whole file as one user text event (UTF-8, invalid bytes dropped).");
  rt::py::method_types(b, "__init__", {{"file_path", "str"}, {"silence_duration", "float"}});
  rt::py::method_types(b, "_detect_type", {{"path", "str"}, {"return", "RealtimeDataType"}});
  rt::py::method_types(b, "_build_text_event", {{"return", "RealtimeEvent"}});
  r.cls = b.build();
  m.attr("FileInputStreamer") = *r.cls;
  rt::py::set_all(m, {"AUDIO_FORMAT", "AUDIO_LAYOUT", "FileInputStreamer", "STREAMING_BUFFER_FACTOR"});
}

}  // namespace inference::realtime_session
