// ravu_inference.realtime_session.protocol: the frames of the Pipecat agent protocol,
// generated from frames.proto by protoc at build time.
#include "inference/realtime_session/protocol/frames.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "inference/_providers/proto_view.h"
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session::protocol {
namespace {

namespace pb = google::protobuf;

// Serializes and parses the protobuf frames of the Pipecat protocol and exposes both operations to
// Python. The C++ functions `audio_frame` and `parse_frame` do the work; the `_py` wrappers add
// the type check for bytes and return Python objects. A failed parse raises `DecodeError`, with
// libprotobuf's own log line as the reason. That line is caught through a per-thread pointer which
// `parse_frame` sets around the parse and `log_handler` reads.
constexpr const char* kModule = "ravu_inference.realtime_session.protocol";

// Empty until `init_protocol` has run; `parse_frame` checks for that before raising.
rt::py::Immortal decode_error;

// libprotobuf reports why a parse failed (a string field that is not UTF-8) on its log,
// which goes to stderr; during a parse of ours the line becomes the DecodeError's text.
thread_local std::string* parse_log = nullptr;
// The handler that was installed before ours, so that log lines from outside our parses still
// reach it.
pb::LogHandler* previous_handler = nullptr;

void log_handler(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  // The pointer is set only while this thread is inside `parse_frame`, so lines from other threads
  // or other protobuf users are not captured.
  if (parse_log) {
    std::string_view line = message;
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // Several log lines of one parse are joined by a single space, after the trailing blanks of
    // each are cut: "a " and "b " become "a b".
    if (!parse_log->empty()) parse_log->append(" ");
    parse_log->append(line);
    return;
  }
  if (previous_handler) previous_handler(level, filename, line, message);
}

std::string_view bytes_of(nb::handle data) {
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  // Only bytes objects are accepted. The returned view borrows their storage, so the caller must
  // hold the object while using it.
  if (!PyBytes_Check(data.ptr())) {
    std::string message = "data must be bytes, not ";
    message += rt::py::quoted(Py_TYPE(data.ptr())->tp_name);
    rt::py::raise_type_error(message);
  }
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) < 0) throw nb::python_error();
  return {buffer, static_cast<size_t>(size)};
}

nb::object parse_frame_py(nb::handle data) {
  std::shared_ptr<const pipecat::Frame> frame = parse_frame(bytes_of(data));
  // The shared pointer goes along with the reference, so the Python object can keep the parsed
  // frame alive after this function returns.
  return view(frame, *frame);
}

nb::bytes audio_frame_py(nb::handle audio, uint32_t sample_rate, uint32_t num_channels) {
  return audio_frame(bytes_of(audio), sample_rate, num_channels);
}

}  // namespace

nb::bytes audio_frame(std::string_view pcm, uint32_t sample_rate, uint32_t num_channels) {
  pipecat::Frame frame;
  pipecat::AudioRawFrame* audio = frame.mutable_audio();
  // The samples are copied into the message, so `pcm` need not outlive the call.
  audio->set_audio(pcm.data(), pcm.size());
  audio->set_sample_rate(sample_rate);
  audio->set_num_channels(num_channels);
  std::string out;
  frame.SerializeToString(&out);
  return nb::bytes(out.data(), out.size());
}

std::shared_ptr<const pipecat::Frame> parse_frame(std::string_view data) {
  auto frame = std::make_shared<pipecat::Frame>();
  std::string why;
  // `ParseFromArray` takes its length as an `int`, which a larger size would not fit. A reason set
  // here also makes the condition below skip the parse.
  if (data.size() > static_cast<size_t>(INT32_MAX)) why = "the message is larger than 2 GiB";
  parse_log = &why;
  bool parsed = why.empty() && frame->ParseFromArray(data.data(), static_cast<int>(data.size()));
  // Must be reset before `why` goes out of scope, or a later log line on this thread would be
  // written to a dead string.
  parse_log = nullptr;
  if (parsed) return frame;
  // An oversized input gives "Error parsing message with type 'pipecat.Frame': the message is
  // larger than 2 GiB". Without a reason the text ends after the type name.
  std::string message = "Error parsing message with type 'pipecat.Frame'";
  if (!why.empty()) {
    message += ": ";
    message += why;
  }
  // C++ callers can get here before Python has imported the module, when there is no error class
  // to raise yet.
  if (!decode_error) rt::py::lookup(kModule);  // creates the module and its error class
  PyErr_SetString(decode_error.ptr(), message.c_str());
  throw nb::python_error();
}

nb::object view(const std::shared_ptr<const pipecat::Frame>& root, const pb::Message& msg) {
  return providers::proto::view(root, msg);
}

const pb::Message* message_of(nb::handle obj) { return providers::proto::message_of(obj); }

}  // namespace inference::realtime_session::protocol

namespace inference::realtime_session {

void init_protocol(nb::module_& m) {
  using namespace protocol;
  // The static initializer installs the handler once per process. If a second module init
  // installed it again, `previous_handler` would become `log_handler` itself and forwarding a line
  // would recurse without end.
  static bool handler_set = [] {
    previous_handler = pb::SetLogHandler(&log_handler);
    return true;
  }();
  (void)handler_set;
  // Deriving from ValueError lets callers catch a bad frame without knowing this class. A null
  // result means that creating the class failed, with the Python error already set.
  nb::object error = nb::steal(PyErr_NewExceptionWithDoc(
      (std::string(kModule) + ".DecodeError").c_str(),
      "Bytes that do not parse as a Frame of the Pipecat protocol.", PyExc_ValueError, nullptr));
  if (!error.is_valid()) throw nb::python_error();
  // The same class object goes to C++ and to the module, so what `parse_frame` raises matches an
  // `except DecodeError` in Python.
  decode_error = error;
  m.attr("DecodeError") = error;
  m.def("parse_frame", &parse_frame_py, nb::arg("data"),
        nb::sig("def parse_frame(data: bytes) -> Any"),
        "The Frame that `data` holds, as a read-only message: its fields as attributes and "
        "`WhichOneof(\"frame\")` naming the member that is set. DecodeError for bytes that are "
        "no Frame.");
  m.def("audio_frame", &audio_frame_py, nb::arg("audio"), nb::arg("sample_rate"), nb::arg("num_channels"),
        nb::sig("def audio_frame(audio: bytes, sample_rate: int, num_channels: int) -> bytes"),
        "The serialized Frame whose audio member holds `audio` (16-bit PCM) at `sample_rate` "
        "with `num_channels` channels.");
  rt::py::set_all(m, {"DecodeError", "audio_frame", "parse_frame"});
}

}  // namespace inference::realtime_session
