// ravu_inference.realtime_session.pipecat_realtime_session: a Pipecat agent over one
// websocket of Protocol Buffers frames. Audio goes out as one AudioRawFrame per input
// event; each received frame is parsed and dispatched in C++, and a frame object is made
// only for a subclass that overrides `_process_model_output` or `_convert_output_audio`.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "inference/companion.h"
#include "inference/realtime_session/constants/constant_class.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/protocol/frames.h"
#include "inference/realtime_session/realtime_support.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Connects a realtime session to a Pipecat agent by wrapping input audio in protobuf frames and
// turning received frames into output events. `session_start` runs `converse`, which opens the
// websocket, a task group inside it and an orchestrator inside that. The sending side loops over
// input events, while the receiving side parses each binary message and passes it through
// `dispatch` to the output queue. Both sides belong to one orchestrator, whose `_resampler`
// carries audio conversion state from one frame to the next. Frames stay in C++ unless a subclass
// overrides one of the two hooks.
constexpr const char* kModule = "ravu_inference.realtime_session.pipecat_realtime_session";
constexpr long kMaxFrameSize = 16777216;  // 16 MiB

using rt::coro::await_py;
using rt::coro::Task;

struct Refs {
  // `base_process` and `base_convert` are the orchestrator's own hook methods, kept so that an
  // override in a subclass can be told from them.
  rt::py::Immortal module, event, interruption, base_process, base_convert;
  rt::py::Immortal text, image, audio;  // RealtimeDataType members
  rt::py::Immortal queue = rt::py::lookup("asyncio.Queue");
  rt::py::Immortal task_group = rt::py::lookup("asyncio.TaskGroup");
  uint32_t input_rate = 0, input_channels = 0, output_rate = 0, output_channels = 0;
};

Refs& refs() {
  // `constinit` leaves nothing to run at load time. `Refs` is built on first use because its
  // initializers look up asyncio classes, which needs a running interpreter.
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

// ---- sending ----

void orchestrator_init(nb::handle self, nb::object websocket, nb::object task_group,
                       nb::object input_queue, nb::object output_queue,
                       nb::object input_streamers, nb::object output_streamers, nb::object state,
                       nb::object logger) {
  branch_attr("ravu_inference.realtime_session._orchestrator", "BaseRealtimeOrchestrator")
      .attr("__init__")(self, websocket, task_group, input_queue, output_queue, input_streamers,
                        output_streamers, state, logger);
  nb::setattr(self, "websocket", websocket);
  // None means that no converted stream is open; `convert_audio` creates a resampler when a frame
  // first needs one.
  nb::setattr(self, "_resampler", nb::none());
}

// `message` is taken by value, so the coroutine keeps the bytes alive while the send is suspended.
Task<void> send_bytes(nb::object websocket, nb::object message) {
  co_await await_py(websocket.attr("send")(message));
}

// Only audio reaches the agent: one frame per non-empty chunk of bytes.
Task<void> send_model_input(nb::object self) {
  Refs& r = refs();
  nb::object websocket = self.attr("websocket");
  // The loop has no exit of its own: it ends when an exception or a cancellation comes out of one
  // of its awaits.
  for (;;) {
    nb::object event = co_await await_py(self.attr("_next_input")());
    nb::object data_type = event.attr("data_type");
    if (equals(data_type, *r.text)) {
      self.attr("_logger").attr("warning")("Text input is currently not supported in Pipecat realtime session.");
    } else if (equals(data_type, *r.image)) {
      self.attr("_logger").attr("warning")("Image input is currently not supported in Pipecat realtime session.");
    } else if (equals(data_type, *r.audio)) {
      nb::object data = event.attr("data");
      // An empty chunk, or data that is not exactly a bytes object (a bytearray, for instance), is
      // skipped without a warning.
      if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) == 0) continue;
      // The view borrows from `data`, which lives until the end of this pass. `audio_frame` copies
      // the samples, so nothing borrowed is left once the send suspends.
      std::string_view pcm(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
      nb::bytes frame = protocol::audio_frame(pcm, r.input_rate, r.input_channels);
      // Each send is awaited before the next event is fetched, so frames leave in input order, one
      // at a time.
      co_await send_or_end(send_bytes(websocket, std::move(frame)));
    }
  }
}

// ---- received audio ----

nb::bytes as_bytes(std::string_view data) { return nb::bytes(data.data(), data.size()); }

// The argument must be a bytes object, because these macros do not check the type. The view is
// valid only as long as that object lives.
std::string_view view_of(nb::handle bytes) {
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// Stereo to mono: the floor of the mean of each pair of samples.
std::string downmix(std::string_view stereo) {
  // A stereo frame takes 4 bytes, two for each side. 6 bytes would leave half a frame and raise
  // ValueError.
  if (stereo.size() % 4) {
    std::string message = "PCM data of ";
    message += std::to_string(stereo.size());
    message += " bytes is not a whole number of 2-channel 16-bit frames.";
    rt::py::raise_value_error(message);
  }
  // Two bytes of mono replace four of stereo, so 8 bytes in give 4 bytes out.
  std::string mono(stereo.size() / 2, '\0');
  for (size_t i = 0, n = stereo.size() / 4; i < n; ++i) {
    int16_t l, r;
    // `memcpy` is used because the bytes need not be aligned for `int16_t`.
    std::memcpy(&l, stereo.data() + 4 * i, 2);
    std::memcpy(&r, stereo.data() + 4 * i + 2, 2);
    // Adding as `int` avoids 16-bit overflow: 32767 + 32767 is 65534, which halves to 32767. The
    // shift rounds down where a division would round toward zero: -3 + 0 gives -2, not -1.
    auto m = static_cast<int16_t>((int{l} + int{r}) >> 1);
    std::memcpy(mono.data() + 2 * i, &m, 2);
  }
  return mono;
}

// Converted samples of `resampler` as mono.
std::string mono_of(nb::handle resampler, nb::handle converted) {
  // The resampler keeps the channel count it was made with, so stereo comes out as stereo and is
  // mixed down only after the rate conversion.
  if (nb::cast<unsigned>(resampler.attr("channels")) == 2) return downmix(view_of(converted));
  return std::string(view_of(converted));
}

// Ends the agent's current audio stream: what its resampler still holds, as mono.
std::string finish_stream(nb::handle self) {
  // The default covers an instance on which `_resampler` was never set.
  nb::object resampler = nb::getattr(self, "_resampler", nb::none());
  if (resampler.is_none()) return {};
  // Cleared before the flush, so an error raised there does not leave a finished resampler behind
  // for the next frame.
  nb::setattr(self, "_resampler", nb::none());
  return mono_of(resampler, resampler.attr("flush")());
}

// The agent's audio as 24000 Hz mono 16-bit PCM, or none (nothing is ready, or the frame
// is dropped). Frames already in that format (or stating none) pass unchanged; others go
// through one streaming resampler per stream, so a stream converts as it would whole
// and output no longer matches frames one to one. A change of format ends the stream.
nb::object convert_audio(nb::handle self, const pipecat::AudioRawFrame& audio) {
  Refs& r = refs();
  // Zero is what protobuf returns for a number the sender left out, so zero is read as the output
  // format.
  uint32_t rate = audio.sample_rate() ? audio.sample_rate() : r.output_rate;
  uint32_t channels = audio.num_channels() ? audio.num_channels() : r.output_channels;
  // Frames with an unusable channel count or rate return before the resampler is touched. A stream
  // in progress therefore simply continues with the next good frame.
  if (channels != 1 && channels != 2) {
    self.attr("_logger").attr("warning")("Ignoring Pipecat audio frame with unsupported channel count: %s",
                                         channels);
    return nb::none();
  }
  if (rate != r.output_rate && !convertible_rate(rate)) {
    self.attr("_logger").attr("warning")("Ignoring Pipecat audio frame with unsupported sample rate: %s", rate);
    return nb::none();
  }
  nb::object resampler = nb::getattr(self, "_resampler", nb::none());
  // A stream is identified by rate and channel count together. A 48000 Hz mono frame followed by a
  // 48000 Hz stereo frame starts a new stream although the rate is the same.
  bool same_stream = !resampler.is_none() &&
                     nb::cast<double>(resampler.attr("in_rate")) == rate &&
                     nb::cast<unsigned>(resampler.attr("channels")) == channels;
  // When the format changes, the samples still held from the old stream are taken out first and
  // later placed ahead of the new audio. No resampler is created for the output rate, so a frame
  // at that rate also ends any open stream.
  std::string out = same_stream ? std::string() : finish_stream(self);
  if (rate == r.output_rate && channels == r.output_channels) {
    // With no leftover samples the payload goes out exactly as received.
    if (out.empty()) return as_bytes(audio.audio());
    out += audio.audio();
    return as_bytes(out);
  }
  // The rate already fits and only the channels differ, which for mono output means stereo input.
  // A 24000 Hz stereo payload of 8 bytes becomes 4 bytes with no resampler involved.
  if (rate == r.output_rate) {
    out += downmix(audio.audio());
  } else {
    if (!same_stream) {
      static constinit rt::py::Once resampler_type{
          [] { return rt::py::lookup("ravu_inference._resample.Resampler"); }};
      resampler = resampler_type(rate, r.output_rate, channels);
      // Kept on the orchestrator so that following frames of the same format continue this
      // conversion. `finish_stream` has already cleared the old one, so nothing unflushed is
      // overwritten.
      nb::setattr(self, "_resampler", resampler);
    }
    // The resampler may hold samples back until more input arrives, so one frame can yield less
    // audio than its length suggests, or none.
    out += mono_of(resampler, resampler.attr("process")(as_bytes(audio.audio())));
  }
  // None tells `dispatch` to queue no event for this frame; the samples held back come out with
  // later ones.
  if (out.empty()) return nb::none();
  return as_bytes(out);
}

template <class M>
const M& message_argument(nb::handle value, const char* what) {
  const google::protobuf::Message* msg = protocol::message_of(value);
  // Comparing descriptors rejects both objects that are not messages and messages of another type.
  // The static cast below depends on this check. The returned reference points into `value`, so
  // the caller must keep that object alive.
  if (!msg || msg->GetDescriptor() != M::descriptor()) {
    std::string message = what;
    message += " must be a ";
    message += M::descriptor()->full_name();
    message += " message, not ";
    message += rt::py::quoted(Py_TYPE(value.ptr())->tp_name);
    rt::py::raise_type_error(message);
  }
  return static_cast<const M&>(*msg);
}

// Default body of the Python hook. `dispatch` calls `convert_audio` directly when the hook is not
// overridden, so both routes give the same result.
nb::object convert_output_audio(nb::handle self, nb::handle audio) {
  return convert_audio(self, message_argument<pipecat::AudioRawFrame>(audio, "audio"));
}

// ---- received frames ----

void put_output(nb::handle self, nb::object event) {
  // `put_nowait` never finds the queue full here, since `converse` creates it without a size
  // limit.
  self.attr("output_queue").attr("put_nowait")(event);
}

// Passing the size keeps text with embedded NUL characters whole.
nb::str text_of(const std::string& s) { return nb::str(s.data(), s.size()); }

// One frame to at most one event. `frame` lives as long as `root` (a parsed frame) or
// `keeper` (the frame object a hook was given), whichever is set.
Task<void> dispatch(nb::object self, const pipecat::Frame* frame, std::shared_ptr<const pipecat::Frame> root,
                    nb::object keeper) {
  // `root` and `keeper` are parameters taken by value, so the coroutine itself keeps the message
  // behind the raw `frame` pointer alive across its awaits.
  Refs& r = refs();
  nb::handle event = r.event.get();
  switch (frame->frame_case()) {
    case pipecat::Frame::kAudio: {
      nb::object audio;
      // The Python route is taken only for an override. Otherwise the samples are converted
      // straight from the parsed message and no frame object is made.
      if (overridden(self, "_convert_output_audio", *r.base_convert)) {
        // With `root` set, a view of the audio member is made from the parsed frame. Without it,
        // the member is read from the Python frame that the hook received.
        nb::object member = root ? protocol::view(root, frame->audio()) : keeper.attr("audio");
        // The hook is called synchronously: its return value is used as the audio itself and is
        // not awaited.
        audio = self.attr("_convert_output_audio")(member);
      } else {
        audio = convert_audio(self, frame->audio());
      }
      if (!audio.is_none()) put_output(self, event.attr("output_audio")(audio));
      break;
    }
    case pipecat::Frame::kText: put_output(self, event.attr("output_text")(text_of(frame->text().text()))); break;
    // A transcription becomes input text, unlike the text and message frames, which become output
    // text.
    case pipecat::Frame::kTranscription:
      put_output(self, event.attr("input_text")(text_of(frame->transcription().text())));
      break;
    // The message's data is forwarded as plain text, without being parsed.
    case pipecat::Frame::kMessage: put_output(self, event.attr("output_text")(text_of(frame->message().data()))); break;
    case pipecat::Frame::kInterruption:
      // The interruption is recorded in the state before its event is queued, so whoever takes the
      // event from the queue finds the state already updated.
      co_await await_py(self.attr("state").attr("set_interruption")(true));
      // The interrupted speech is dropped, and with it what the resampler holds of it.
      nb::setattr(self, "_resampler", nb::none());
      put_output(self, event.attr("activity")(*r.interruption));
      break;
    // Reached when no known member is set. An empty binary message is one case: zero bytes are a
    // valid protobuf encoding of a frame with nothing in it.
    case pipecat::Frame::FRAME_NOT_SET:
      self.attr("_logger").attr("info")("Ignoring unsupported Pipecat frame type: %s", nb::none());
      break;
  }
}

Task<void> process_model_output(nb::object self, nb::object frame) {
  const auto& msg = message_argument<pipecat::Frame>(frame, "frame");
  // `msg` refers to the message inside `frame`. Moving the Python handle does not move that
  // message, and passing it as `keeper` keeps it alive for as long as `dispatch` runs.
  co_await dispatch(std::move(self), &msg, nullptr, std::move(frame));
}

// The bytes of a binary message, parsed; none after the warning for a malformed one.
std::shared_ptr<const pipecat::Frame> parse_message(nb::handle self, nb::handle message) {
  static constinit rt::py::Once decode_error{
      [] { return rt::py::lookup("ravu_inference.realtime_session.protocol.DecodeError"); }};
  // Releases the buffer on every way out, including a parse error. If the constructor throws, no
  // buffer was acquired and the destructor does not run.
  struct Buffer {
    Py_buffer view;
    explicit Buffer(nb::handle message) {
      // Asking for a plain contiguous buffer admits bytes, bytearray and similar objects without
      // copying them.
      if (PyObject_GetBuffer(message.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
  } buffer(message);
  nb::object failure;
  try {
    return protocol::parse_frame(
        std::string_view(static_cast<const char*>(buffer.view.buf), static_cast<size_t>(buffer.view.len)));
  } catch (nb::python_error& e) {
    // Only a DecodeError is turned into a warning; any other Python error goes on to the caller.
    if (!e.matches(*decode_error)) throw;
    // The error is saved so that it can be logged, with its traceback, after the handler has
    // ended.
    failure = rt::py::error_value(e);
  }
  self.attr("_logger").attr("warning")("Malformed Pipecat frame: %s", failure, nb::arg("exc_info") = failure);
  // Null makes `receive_body` skip this message and read on, so one malformed frame does not end
  // the conversation.
  return nullptr;
}

Task<void> receive_body(nb::object self) {
  nb::object websocket = self.attr("websocket");
  // Decided once per connection, so replacing the method while messages are arriving has no effect
  // on this loop.
  bool native = !overridden(self, "_process_model_output", *refs().base_process);
  nb::object iterator = async_iterator(websocket);
  for (;;) {
    nb::object message = co_await next_message(iterator);
    // An invalid object marks the end of the message stream, which is different from a message
    // that is None.
    if (!message.is_valid()) co_return;
    // The websocket library delivers text messages as `str`. Frames of this protocol are binary,
    // so text is reported and skipped.
    if (PyUnicode_Check(message.ptr())) {
      self.attr("_logger").attr("warning")("Ignoring unexpected text frame from Pipecat agent.");
      continue;
    }
    std::shared_ptr<const pipecat::Frame> frame = parse_message(self, message);
    if (!frame) continue;
    if (native) {
      // The raw pointer is taken before the move. Arguments are evaluated in no fixed order, so
      // calling `frame.get()` inside the call could read a pointer that had already been emptied.
      const pipecat::Frame* msg = frame.get();
      co_await dispatch(self, msg, std::move(frame), nb::object());
    } else {
      // The view is handed the shared pointer along with the message, so the parsed frame outlives
      // this pass if the override keeps the object. Each message is awaited in full before the
      // next is read, which keeps events in arrival order.
      co_await await_py(self.attr("_process_model_output")(protocol::view(frame, *frame)));
    }
  }
}

Task<void> receive_model_output(nb::object self) {
  co_await receive_then_terminate(self, receive_body(self));
}

// ---- the session ----

void session_init(nb::handle self, nb::object websocket_url, nb::object retry_config) {
  branch_attr("ravu_inference.realtime_session.realtime_session", "BaseRealtimeSession")
      .attr("__init__")(self, retry_config);
  self.attr("_logger").attr("info")(
      "The 'PipecatRealtimeSession' class is currently in beta and may be subject to changes in the "
      "future.\nIt is intended only for quick prototyping in local environments.\nPlease avoid "
      "using it in production environments.");
  nb::setattr(self, "websocket_url", websocket_url);
}

// The connection, the task group inside it and the orchestrator in that, until the send
// task ends the conversation.
Task<void> converse(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  // A fresh pair of queues for each conversation, so nothing left from an earlier run is carried
  // over.
  nb::object input_queue = refs().queue(), output_queue = refs().queue();
  // The limit is read from the module attribute at each start, so a changed
  // `PIPECAT_MAX_FRAME_SIZE` applies to connections opened afterwards.
  nb::object connection = rt::py::lookup("ravu_inference._websocket.connect")(
      self.attr("websocket_url"), nb::arg("max_size") = refs().module.attr("PIPECAT_MAX_FRAME_SIZE"));
  // Both lambdas are coroutines that capture by reference, and their captures live in the closure
  // object. The closures are therefore named locals passed with `std::ref`; a temporary closure
  // could be gone when the coroutine resumes.
  auto connected = [&](nb::object websocket) -> Task<void> {
    auto grouped = [&](nb::object group) -> Task<void> {
      // The class is looked up in the module at run time, so a replacement assigned there is the
      // one that gets used.
      nb::object orchestrator = refs().module.attr("PipecatRealtimeOrchestrator")(
          websocket, group, input_queue, output_queue, inputs, outputs, state, self.attr("_logger"));
      co_await await_py(orchestrator.attr("start")());
      // A task group whose body returns normally waits for its remaining tasks. Leaving by an
      // exception makes it cancel them instead, so a receiver still waiting for messages does not
      // hold the session open.
      raise_cancelled();
    };
    // The group lies inside the connection, so its tasks have finished before the websocket is
    // closed.
    co_await within(refs().task_group(), std::ref(grouped));
  };
  co_await within(std::move(connection), std::ref(connected));
}

Task<void> session_start(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  static constinit rt::py::Once check{[] { return optional_packages_check(kModule); }};
  // Runs before anything is connected, so a missing optional package shows up here and not in the
  // middle of a conversation.
  check("websockets", nb::arg("extras") = "pipecat");
  nb::object logger = self.attr("_logger");
  logger.attr("info")("Starting 'PipecatRealtimeSession'.");
  co_await ended_normally(logger, converse(self, inputs, outputs, state));
}

}  // namespace

void init_pipecat_realtime_session(nb::module_& m) {
  Refs& r = refs();
  // `converse` reads the frame size limit and the orchestrator class through this reference.
  r.module = m;
  nb::module_ events = nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
  r.event = events.attr("RealtimeEvent");
  r.interruption = events.attr("RealtimeActivityType").attr("INTERRUPTION");
  nb::object data_type = events.attr("RealtimeDataType");
  r.text = data_type.attr("TEXT");
  r.image = data_type.attr("IMAGE");
  r.audio = data_type.attr("AUDIO");
  nb::module_ audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio");
  // The input values are written into each outgoing frame. The output values are both the target
  // of the conversion and the fallback for frames that state no format.
  r.input_rate = nb::cast<uint32_t>(audio.attr("InputAudioConfig").attr("SAMPLE_RATE"));
  r.input_channels = nb::cast<uint32_t>(audio.attr("InputAudioConfig").attr("CHANNELS"));
  r.output_rate = nb::cast<uint32_t>(audio.attr("OutputAudioConfig").attr("SAMPLE_RATE"));
  r.output_channels = nb::cast<uint32_t>(audio.attr("OutputAudioConfig").attr("CHANNELS"));
  nb::module_::import_("ravu_inference.realtime_session.protocol");  // its DecodeError

  m.attr("PIPECAT_MAX_FRAME_SIZE") = kMaxFrameSize;
  auto str = [](const char* s) { return nb::object(nb::str(s)); };
  // These strings are for Python callers; `dispatch` switches on the protobuf case and does not
  // consult them.
  m.attr("OutputType") = constant_class("OutputType", kModule,
      "Defines valid output frame types in Pipecat Realtime Session.", {
      {"AUDIO", str("audio")}, {"INTERRUPTION", str("interruption")}, {"MESSAGE", str("message")},
      {"TEXT", str("text")}, {"TRANSCRIPTION", str("transcription")}});

  rt::py::ClassBuilder o("PipecatRealtimeOrchestrator", kModule);
  o.base(branch_attr("ravu_inference.realtime_session._orchestrator", "BaseRealtimeOrchestrator"));
  o.doc("Runs one conversation with a Pipecat agent: input audio to the agent, its frames to the "
        "output streamers.");
  o.method("__init__", &orchestrator_init, nb::arg("self"), nb::arg("websocket").none(),
           nb::arg("task_group").none(), nb::arg("input_queue").none(), nb::arg("output_queue").none(),
           nb::arg("input_streamers").none(), nb::arg("output_streamers").none(), nb::arg("state").none(),
           nb::arg("logger").none());
  o.method("_send_model_input", rt::coro::async_fn(o.qualname("_send_model_input"), &send_model_input),
           nb::arg("self"), "Sends each chunk of input audio as one frame until a termination.");
  o.method("_receive_model_output",
           rt::coro::async_fn(o.qualname("_receive_model_output"), &receive_model_output), nb::arg("self"),
           "Parses each binary message as a frame and dispatches it until the connection ends.");
  o.method("_process_model_output",
           rt::coro::async_fn(o.qualname("_process_model_output"), &process_model_output), nb::arg("self"),
           nb::arg("frame"), "Turns one received frame into at most one event, by its set member.");
  o.method("_convert_output_audio", &convert_output_audio, nb::arg("self"), nb::arg("audio"),
           "The audio of a frame as 24000 Hz mono 16-bit PCM, or None when none is ready or the "
           "frame is dropped.");
  annotate_orchestrator(o, false);
  rt::py::method_types(o, "_convert_output_audio", {{"return", "bytes | None"}});
  nb::object orchestrator = o.build();
  m.attr("PipecatRealtimeOrchestrator") = orchestrator;
  // Taken from the freshly built class, before a subclass can exist. `receive_body` and `dispatch`
  // compare against these two, so they must be the original methods.
  r.base_process = orchestrator.attr("_process_model_output");
  r.base_convert = orchestrator.attr("_convert_output_audio");

  rt::py::ClassBuilder s("PipecatRealtimeSession", kModule);
  s.base(branch_attr("ravu_inference.realtime_session.realtime_session", "BaseRealtimeSession"));
  s.doc("[BETA] A realtime session with a Pipecat agent, over a websocket of Protocol Buffers frames. "
        "Meant for quick prototyping in local environments, not for production.");
  s.method("__init__", &session_init, nb::arg("self"), nb::arg("websocket_url").none(),
           nb::arg("retry_config").none() = nb::none());
  s.method("_start", rt::coro::async_fn(s.qualname("_start"), &session_start), nb::arg("self"),
           nb::arg("input_streamers").none(), nb::arg("output_streamers").none(), nb::arg("state").none(),
           "Runs one conversation with the agent.");
  rt::py::method_types(s, "__init__",
                          {{"websocket_url", "str"}, {"retry_config", "RetryConfig | None"}});
  annotate_session_run(s, "_start");
  m.attr("PipecatRealtimeSession") = s.build();
  rt::py::set_all(m, {"PIPECAT_MAX_FRAME_SIZE", "OutputType", "PipecatRealtimeOrchestrator",
                      "PipecatRealtimeSession"});
}

}  // namespace inference::realtime_session
