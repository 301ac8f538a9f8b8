// ravu_inference.realtime_session.livekit_realtime_session: a conversation held by
// joining a LiveKit room as one participant. The session signs its own access token,
// connects the room and hands it to an orchestrator, which publishes the input audio as
// a microphone track and turns what the room delivers (subscribed audio tracks,
// transcription text streams) into output events. The room SDK, `livekit.rtc`, is
// imported when a run first needs it.
#include <chrono>
#include <cmath>
#include <string>

#include "inference/companion.h"
#include "inference/realtime_session/constants/constant_class.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/realtime_support.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/base/crypto/crypto.h"
#include "rt/base/crypto/jwe.h"
#include "rt/base/json/text.h"
#include "rt/base/uuid.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule = "ravu_inference.realtime_session.livekit_realtime_session";
constexpr const char* kTextUnsupported = "Text input is currently not supported in LiveKit realtime session.";
// 21600 seconds; `generate_token` adds it to the current time for the `exp` claim.
constexpr long kTokenLifetime = 6 * 60 * 60;  // seconds, the server SDK's default

using rt::coro::await_py;
using rt::coro::Task;

// The three lookups run when the object is first built. The other references are set by the
// module's init, which also replaces the numeric defaults with the values of the Python constants.
struct Refs {
  rt::py::Immortal module, base_orchestrator, event, activity_type;
  rt::py::Immortal queue = rt::py::lookup("asyncio.Queue");
  rt::py::Immortal task_group = rt::py::lookup("asyncio.TaskGroup");
  rt::py::Immortal environ_get = rt::py::lookup("os.environ.get");
  long input_rate = 16000, input_channels = 1, bytes_per_sample = 2, output_rate = 24000;
  double rms = 0.001, spike = 0.9, spike_ratio = 0.01, full_scale = 32768.0;
};

Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

// A name of the room SDK, read at each use.
nb::object rtc(const char* name) { return rt::py::import("livekit.rtc").attr(name); }
// Read through the module at each call, so a `Key` replaced on the module takes effect at once.
nb::object key(const char* name) { return refs().module.attr("Key").attr(name); }
// Does not wait. The queue that `converse` makes has no size limit, so `put_nowait` cannot fail
// there for being full.
void put(nb::handle self, nb::handle event) { self.attr("output_queue").attr("put_nowait")(event); }

// The bytes of a buffer (a frame's samples), without a copy, for as long as it lives.
struct View {
  Py_buffer buffer{};
  explicit View(nb::handle data) {
    if (PyObject_GetBuffer(data.ptr(), &buffer, PyBUF_SIMPLE) < 0) throw nb::python_error();
  }
  ~View() { PyBuffer_Release(&buffer); }
  // Each filled `Py_buffer` must be released exactly once; a copy would release it a second time.
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  const char* data() const { return static_cast<const char*>(buffer.buf); }
  size_t size() const { return static_cast<size_t>(buffer.len); }
};

// An exact `bytes` object is returned as it is, since it cannot change. Anything else, a
// memoryview or a bytes subclass for example, is copied, so the result stays valid after the frame
// is gone.
nb::bytes bytes_of(nb::handle data) {
  if (PyBytes_CheckExact(data.ptr())) return nb::borrow<nb::bytes>(data);
  View view(data);
  return nb::bytes(view.data(), view.size());
}

// Runs `run`, then awaits `close()` however it ended. A failing close is logged as
// `what` while the run's own error goes on, and is raised when there is none.
Task<void> run_then_close(nb::object logger, const char* what, Task<void> run, nb::object close) {
  nb::object failure;
  try {
    co_await std::move(run);
  } catch (nb::python_error& e) {
    // A cancellation lands here as well, so the close is awaited before the cancellation goes on.
    failure = rt::py::error_value(e);
  }
  nb::object close_failure;
  try {
    // `close` is handed over as a callable and called here, so its coroutine comes into being only
    // when it is about to be awaited.
    co_await await_py(close());
  } catch (nb::python_error& e) {
    close_failure = rt::py::error_value(e);
  }
  if (close_failure.is_valid() && failure.is_valid())
    logger.attr("error")(what, nb::arg("exc_info") = close_failure);
  if (failure.is_valid()) raise_instance(failure);
  if (close_failure.is_valid()) raise_instance(close_failure);
}

// --- the orchestrator ---------------------------------------------------------------------

void orchestrator_init(nb::handle self, nb::object room, nb::object task_group,
                       nb::object input_queue, nb::object output_queue, nb::object input_streamers,
                       nb::object output_streamers, nb::object state, nb::object logger) {
  refs().base_orchestrator.attr("__init__")(self, room, task_group, input_queue, output_queue,
                                            input_streamers, output_streamers, state, logger);
  nb::setattr(self, "room", room);
  // Made with the same rate and channel count that `send_model_input` puts on its frames; the two
  // must stay equal.
  nb::setattr(self, "_audio_source", rtc("AudioSource")(refs().input_rate, refs().input_channels));
  // Tasks started by the room's handlers. `spawn` adds each one and its done callback removes it;
  // `take_started_tasks` empties the set.
  nb::setattr(self, "_stream_tasks", nb::set());
  // Audio streams and text readers that are not closed yet. A handler adds each before its task is
  // created, and whoever closes it takes it out.
  nb::setattr(self, "_open_streams", nb::set());
  // Whether the room's handlers may start work. It goes from true to false once per conversation
  // and is not set back.
  nb::setattr(self, "_accepting", nb::bool_(true));
}

// The orchestrator's own microphone track is published first, then the handlers for what the room
// sends are registered. The transcription handler is registered by topic, the other two by event
// name.
Task<void> setup_room(nb::object self) {
  nb::object room = self.attr("room");
  nb::object track = rtc("LocalAudioTrack").attr("create_audio_track")(key("INPUT_AUDIO"),
                                                                      self.attr("_audio_source"));
  nb::object options = rtc("TrackPublishOptions")(
      nb::arg("source") = rtc("TrackSource").attr("SOURCE_MICROPHONE"));
  co_await await_py(room.attr("local_participant").attr("publish_track")(track, options));
  room.attr("on")(key("TRACK_SUBSCRIBED"), self.attr("_on_audio_output"));
  room.attr("register_text_stream_handler")(key("LK_TRANSCRIPTION"), self.attr("_on_text_output"));
  room.attr("on")("disconnected", self.attr("_on_disconnected"));
}

Task<void> set_up_and_run(nb::object self) {
  try {
    co_await await_py(self.attr("_setup_room")());
    // Called on the base class with `self` passed by hand, because `self.start` would be this
    // class's override and lead back here.
    co_await await_py(refs().base_orchestrator.attr("start")(self));
  } catch (nb::python_error&) {
    // Set on both ways out, before the error goes on, so that no handler adds a stream while
    // `close_left_streams` is at work.
    nb::setattr(self, "_accepting", nb::bool_(false));
    throw;
  }
  nb::setattr(self, "_accepting", nb::bool_(false));
}

constexpr const char* kAudioStreamCloseFailed = "Closing a LiveKit audio stream failed.";

// Ends the reader's subscription to the room's events when it is left unread.
void close_reader(nb::handle reader) {
  // A reader without a `close` method is left alone.
  nb::object close = nb::getattr(reader, "close", nb::none());
  if (!close.is_none()) close();
}

// Closes the audio streams and text readers whose tasks never reached their own close
// (cancelled before their first step); a failing close is logged.
Task<void> close_left_streams(nb::object self) {
  nb::object open = self.attr("_open_streams");
  // Taken as a copy and the set cleared first, because the awaits in the loop let other tasks run,
  // and a set must not change while it is being iterated.
  nb::list left = snapshot(open);
  open.attr("clear")();
  nb::object logger = self.attr("_logger");
  nb::object audio_stream = rtc("AudioStream");
  for (size_t i = 0; i < left.size(); ++i) {
    nb::object stream = left[i];
    // Audio streams close through an awaitable `aclose`, text readers through a plain call, so the
    // two kinds must be told apart.
    bool audio = nb::isinstance(stream, audio_stream);
    try {
      if (audio)
        co_await await_py(stream.attr("aclose")());
      else
        close_reader(stream);
    } catch (nb::python_error& e) {
      // CancelledError is not a subclass of `Exception`, so a cancellation goes on at once and is
      // not logged as a failed close.
      if (!e.matches(PyExc_Exception)) throw;
      logger.attr("error")(audio ? kAudioStreamCloseFailed : "Closing a LiveKit text stream failed.",
                           nb::arg("exc_info") = rt::py::error_value(e));
    }
  }
}

Task<void> run_then_close_streams(nb::object self) {
  nb::object failure;
  try {
    co_await set_up_and_run(self);
  } catch (nb::python_error& e) {
    // Held until the left-over streams are closed, then raised, so `orchestrator_start` sees the
    // run's own error.
    failure = rt::py::error_value(e);
  }
  co_await close_left_streams(self);
  if (failure.is_valid()) raise_instance(failure);
}

// The streams still open and then the audio source are closed once the base has
// stopped every task and closed the streamers; from then on the room's handlers start
// nothing.
Task<void> orchestrator_start(nb::object self) {
  co_await run_then_close(self.attr("_logger"), "Closing the LiveKit audio source failed.",
                          run_then_close_streams(self), self.attr("_audio_source").attr("aclose"));
}

// The flag goes down before the snapshot, so no task can slip in after it. The copy is needed
// because finished tasks discard themselves from the set; the caller gets a list that stays as it
// was taken.
nb::object take_started_tasks(nb::handle self) {
  nb::setattr(self, "_accepting", nb::bool_(false));
  nb::object tasks = self.attr("_stream_tasks");
  nb::list taken = snapshot(tasks);
  tasks.attr("clear")();
  return taken;
}

bool accepting(nb::handle self) { return truthy(self.attr("_accepting")); }

// Starts `body` in the conversation's task group; false (with `body` closed) when the
// group no longer takes tasks.
bool spawn(nb::handle self, nb::object body) {
  nb::object task;
  nb::object failure;
  try {
    // A task group that is shutting down or has finished raises RuntimeError here.
    task = self.attr("task_group").attr("create_task")(body);
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  if (!task.is_valid()) {
    // Closing the coroutine that will not run keeps Python from warning that it was never awaited.
    body.attr("close")();
    if (!PyErr_GivenExceptionMatches(failure.ptr(), PyExc_RuntimeError)) raise_instance(failure);
    return false;
  }
  // asyncio itself keeps only weak references to tasks, while this set holds strong ones. The
  // callback uses `discard`, which does not mind a task that `take_started_tasks` has already
  // removed.
  nb::object tasks = self.attr("_stream_tasks");
  tasks.attr("add")(task);
  task.attr("add_done_callback")(tasks.attr("discard"));
  return true;
}

// The loop has no exit of its own: it ends when one of its awaits raises, which is how a
// termination or a cancellation gets out. Text input is reported and skipped, and other kinds of
// event are skipped silently.
Task<void> send_model_input(nb::object self) {
  Refs& r = refs();
  nb::object source = self.attr("_audio_source");
  nb::object frame_type = rtc("AudioFrame");
  nb::object logger = self.attr("_logger");
  // Bytes of one sample across all channels, with 1 channel of 16 bits 1 x 2 = 2.
  const size_t frame_size = static_cast<size_t>(r.input_channels * r.bytes_per_sample);
  // A chunk that ends inside a sample: its last bytes open the next chunk, so the stream
  // stays aligned (the SDK takes whole samples only).
  std::string carried;
  for (;;) {
    nb::object event = co_await await_py(self.attr("_next_input")());
    InputKind kind = input_kind(event);
    if (kind == InputKind::Text) {
      logger.attr("warning")(kTextUnsupported);
      continue;
    }
    if (kind != InputKind::Audio) continue;
    nb::object data = event.attr("data");
    // With a frame size of 2, a 5-byte chunk sends 4 bytes and carries 1; a following 3-byte chunk
    // is joined to 1 + 3 = 4, all of which is sent, and nothing is carried. While nothing is
    // carried, aligned chunks pass through without a copy.
    if (!carried.empty() || View(data).size() % frame_size) {
      // Lives in this block only, so the buffer is released before the await below hands control
      // to other tasks.
      View view(data);
      std::string joined = carried;
      joined.append(view.data(), view.size());
      size_t whole = joined.size() - joined.size() % frame_size;
      carried = joined.substr(whole);
      data = nb::bytes(joined.data(), whole);
    }
    // Samples per channel: 3200 bytes / 2 = 1600, which is 0.1 s at 16000 Hz.
    size_t samples = View(data).size() / frame_size;
    nb::object frame = frame_type(nb::arg("data") = data, nb::arg("sample_rate") = r.input_rate,
                                  nb::arg("num_channels") = r.input_channels,
                                  nb::arg("samples_per_channel") = samples);
    // Awaited before the next input is fetched, so the frames reach the source in the order of the
    // events.
    co_await await_py(source.attr("capture_frame")(frame));
  }
}

Task<void> livekit_output(nb::object self) { return stream_output(std::move(self), false); }

void on_audio_output(nb::handle self, nb::handle track, nb::handle, nb::handle) {
  // Late events are ignored once the conversation is ending, since the streams left open may
  // already have been collected.
  if (!accepting(self)) return;
  if (!equals(track.attr("kind"), rtc("TrackKind").attr("KIND_AUDIO"))) return;
  nb::object stream = rtc("AudioStream")(track);
  // The task closes the stream, or the orchestrator's end when the task is cancelled
  // before it starts; one that is never created hands the closing to the loop.
  nb::object open = self.attr("_open_streams");
  // Added before the task exists, so there is no moment at which an open stream is unknown to
  // `close_left_streams`.
  open.attr("add")(stream);
  if (spawn(self, self.attr("_process_audio_output")(stream))) return;
  open.attr("discard")(stream);
  // This handler is a plain function and cannot await, so the close becomes a task of its own.
  rt::py::lookup("asyncio.ensure_future")(stream.attr("aclose")());
}

void on_text_output(nb::handle self, nb::object reader, nb::object participant_identity) {
  // The reader is closed below in both refused cases: when the conversation is already ending and
  // when the group takes no more tasks.
  if (accepting(self)) {
    nb::object open = self.attr("_open_streams");
    open.attr("add")(reader);
    if (spawn(self, self.attr("_process_text_output")(reader, participant_identity))) return;
    open.attr("discard")(reader);
  }
  close_reader(reader);
}

void on_disconnected(nb::handle self, nb::args) {
  // Already down when the conversation is ending by itself, for example when the session's own
  // disconnect sets off this event; then nothing is queued.
  if (!accepting(self)) return;
  self.attr("_logger").attr("info")("The LiveKit room was disconnected; ending the conversation.");
  // Sent through the input queue, so the send task meets it behind the input already waiting
  // there, and ends the conversation the usual way.
  self.attr("input_queue").attr("put_nowait")(
      refs().event.attr("activity")(refs().activity_type.attr("TERMINATION")));
}

Task<void> read_text(nb::object self, nb::object reader, nb::object identity) {
  nb::object info = nb::getattr(reader, "info", nb::none());
  nb::object attributes = info.is_none() ? nb::none() : nb::getattr(info, "attributes", nb::none());
  // A reader without info or attributes is treated as having none, so the lookup of the final mark
  // gives None and the text is read.
  if (attributes.is_none() || !truthy(attributes)) attributes = nb::dict();
  nb::object local = self.attr("room").attr("local_participant").attr("identity");
  // A transcription under the session's own identity is of what it sent, so its chunks become
  // input text; under another identity they become output text.
  bool output = !equals(identity, local);
  nb::object factory = refs().event.attr(output ? "output_text" : "input_text");
  // Final segments repeat what the partial ones carried.
  if (equals(attributes.attr("get")(key("LK_TRANSCRIPTION_FINAL")), key("TRUE"))) co_return;
  // Reached only by streams not marked final. A final one has returned above without any event,
  // the completion mark below included.
  nb::object chunks = async_iterator(reader);
  for (;;) {
    nb::object chunk = co_await next_message(chunks);
    // An invalid object stands for the end of the stream; errors are raised instead.
    if (!chunk.is_valid()) break;
    put(self, factory(chunk));
  }
  // Marks the end of one stretch of output text. A transcription of the session's own speech gets
  // no such mark.
  if (output) put(self, refs().event.attr("activity")(refs().activity_type.attr("TEXT_COMPLETE")));
}

Task<void> process_text_output(nb::object self, nb::object reader, nb::object identity) {
  nb::object failure;
  try {
    co_await read_text(self, reader, identity);
  } catch (nb::python_error& e) {
    // Kept until the reader is closed and off the open set, so that a cancelled read leaves
    // neither behind.
    failure = rt::py::error_value(e);
  }
  close_reader(reader);
  self.attr("_open_streams").attr("discard")(reader);
  if (failure.is_valid()) raise_instance(failure);
}

// The noise gate: empty or timeless frames, near silence, and frames with more than a
// few samples near full scale (clicks) are noise.
bool is_noise_audio(nb::handle, nb::handle audio_event) {
  // The checks run from cheap to costly, and the first that applies decides. The frame is taken as
  // 16-bit little-endian samples, and channels are not told apart.
  Refs& r = refs();
  nb::object frame = audio_event.attr("frame");
  View view(frame.attr("data"));
  if (view.size() == 0) return true;
  double duration = PyFloat_AsDouble(frame.attr("duration").ptr());
  // -1.0 is both a possible value and the sign of a failed conversion, so the error flag has to be
  // asked as well.
  if (duration == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // Written as a negation so that NaN counts as timeless too.
  if (!(duration > 0)) return true;
  // An odd last byte is ignored. A single byte gives n = 0, which must return here, before the
  // divisions by n.
  size_t n = view.size() / 2;
  if (n == 0) return true;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(view.data());
  double squares = 0;
  size_t spikes = 0;
  const float scale = static_cast<float>(r.full_scale);
  for (size_t i = 0; i < n; ++i) {
    // Put together byte by byte, so neither the buffer's alignment nor the host's byte order
    // matters: 0x00 0x80 becomes 0x8000, which is -32768.
    int16_t sample = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    float x = static_cast<float>(sample) / scale;
    squares += static_cast<double>(x) * x;
    // With the default 0.9 the limit is 0.9 x 32768 = 29491.2, so a sample counts as a spike from
    // 29492 up, in either direction.
    if (std::fabs(x) > r.spike) ++spikes;
  }
  double rms = std::sqrt(squares / static_cast<double>(n));
  // The default 0.001 corresponds to 32.768 in sample units: a frame held at a constant 32 is
  // taken as silence, one at 33 is not.
  if (rms < r.rms) return true;
  // A share, not a count. With the default 0.01, a frame of 480 samples passes with 4 spikes
  // (0.0083) and is dropped with 5 (0.0104).
  return static_cast<double>(spikes) / static_cast<double>(n) > r.spike_ratio;
}

nb::object resample_audio(nb::handle, nb::handle audio, nb::handle input_rate, nb::handle output_rate) {
  static constinit rt::py::Once resample{
      [] { return rt::py::lookup("ravu_inference._resample.resample"); }};
  return resample(audio, input_rate, output_rate);
}

void put_audio(nb::handle self, nb::handle pcm) {
  // The size macro does not check the type, so `pcm` must be a bytes object. Empty output, as when
  // the converter holds everything back, makes no event.
  if (PyBytes_GET_SIZE(pcm.ptr()) > 0) put(self, refs().event.attr("output_audio")(pcm));
}

// One stream's frames to output audio at the output rate. Frames at another rate go
// through one streaming converter per rate, so the stream converts as one signal; its
// held-back samples come out when the rate changes or the stream ends.
Task<void> convert_stream(nb::object self, nb::object audio_stream) {
  Refs& r = refs();
  nb::object frames = async_iterator(audio_stream);
  nb::object converter = nb::none();
  nb::object gate = self.attr("_is_noise_audio");
  for (;;) {
    nb::object audio_event = co_await next_message(frames);
    if (!audio_event.is_valid()) break;
    nb::object frame = audio_event.attr("frame");
    nb::object rate = frame.attr("sample_rate");
    // Taken as bytes before the frame is judged, so the event queued later does not depend on the
    // SDK's own buffer.
    nb::bytes data = bytes_of(frame.attr("data"));
    // A noisy frame is skipped before its rate is looked at, so it neither feeds nor flushes the
    // converter.
    if (truthy(gate(audio_event))) continue;
    bool native = equals(rate, nb::int_(r.output_rate));
    double hz = 0;
    // A rate that is not a number fails the cast; one that is must still be accepted by
    // `convertible_rate`. Such a frame is skipped with a warning, and a running converter keeps
    // its state.
    if (!native && !(nb::try_cast(rate, hz) && convertible_rate(hz))) {
      self.attr("_logger").attr("warning")("Ignoring LiveKit audio frame with unsupported sample rate: %s", rate);
      continue;
    }
    // The old converter's held-back samples go out before the new frame, which keeps the audio in
    // order. For rates of 48000, 48000 and 24000, the flush of the 48000 converter is queued ahead
    // of the third frame.
    if (!converter.is_none() && (native || !equals(converter.attr("in_rate"), rate))) {
      put_audio(self, converter.attr("flush")());
      converter = nb::none();
    }
    if (native) {
      // A frame already at the output rate is passed on unchanged, with no converter involved.
      put(self, r.event.attr("output_audio")(data));
      continue;
    }
    static constinit rt::py::Once resampler{
        [] { return rt::py::lookup("ravu_inference._resample.Resampler"); }};
    if (converter.is_none()) converter = resampler(rate, r.output_rate, 1);
    put_audio(self, converter.attr("process")(data));
  }
  // Runs when the stream ends normally; after an error or a cancellation the held-back samples are
  // given up.
  if (!converter.is_none()) put_audio(self, converter.attr("flush")());
}

Task<void> process_audio_output(nb::object self, nb::object audio_stream) {
  nb::object failure;
  try {
    // The closing is awaited in here, so the stream is taken off the open set only after its own
    // close has been tried.
    co_await run_then_close(self.attr("_logger"), kAudioStreamCloseFailed, convert_stream(self, audio_stream),
                            audio_stream.attr("aclose"));
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  self.attr("_open_streams").attr("discard")(audio_stream);
  if (failure.is_valid()) raise_instance(failure);
}

// --- the session --------------------------------------------------------------------------

std::string text_of(nb::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    std::string message = what;
    message += " must be a string, not ";
    message += Py_TYPE(value.ptr())->tp_name;
    rt::py::raise_type_error(message);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // Fails for text that has no UTF-8 form, such as a lone surrogate. The buffer belongs to the
  // Python string, so the result is a copy; taking its size along keeps embedded null characters.
  if (!utf8) throw nb::python_error();
  return std::string(utf8, static_cast<size_t>(size));
}

// None and the empty string both count as not given, while a value of another type raises a
// TypeError naming `what`.
bool given(nb::handle value, const char* what) {
  if (value.is_none()) return false;
  text_of(value, what);
  return PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

nb::object validate_credential(nb::handle, nb::object credential, nb::object param_name, nb::object var_name) {
  std::string param = text_of(param_name, "param_name"), var = text_of(var_name, "var_name");
  // An empty credential falls through to the environment just as None does, and an empty variable
  // counts as unset. The error message names the parameter and the variable but no value.
  if (given(credential, param.c_str())) return credential;
  nb::object value = refs().environ_get(var_name);
  if (value.is_none() || !truthy(value)) {
    std::string message = "If `";
    message += param;
    message += "` is not provided, the `";
    message += var;
    message += "` environment variable must be set.";
    rt::py::raise_value_error(message);
  }
  return value;
}

nb::object name_or_uuid(nb::object value, const char* what) {
  if (given(value, what)) return value;
  // Drawn anew for each session, so two sessions without a room name end up in different rooms.
  std::string id = rt::base::uuid4();
  return nb::str(id.data(), id.size());
}

void session_init(nb::handle self, nb::object url, nb::object api_key, nb::object api_secret,
                  nb::object room_name, nb::object identity, nb::object retry_config) {
  refs().module.attr("BaseRealtimeSession").attr("__init__")(self, retry_config);
  self.attr("_logger").attr("info")(
      "The 'LiveKitRealtimeSession' class is currently in beta and may be subject to changes in "
      "the future.\nIt is intended only for quick prototyping in local environments.\nPlease "
      "avoid using it in production environments.");
  nb::setattr(self, "url", url);
  // Called through `self`, so an override in a subclass is used. A credential that can be found
  // neither in the argument nor in the environment ends the construction here.
  nb::setattr(self, "api_key", self.attr("_validate_credential")(api_key, "api_key", "LIVEKIT_API_KEY"));
  nb::setattr(self, "api_secret",
              self.attr("_validate_credential")(api_secret, "api_secret", "LIVEKIT_API_SECRET"));
  nb::setattr(self, "room_name", name_or_uuid(room_name, "room_name"));
  nb::setattr(self, "identity", name_or_uuid(identity, "identity"));
}

// The claims the LiveKit server SDK writes for one room-join grant, compact, valid from
// now for the SDK's default lifetime.
nb::object generate_token(nb::handle self) {
  std::string secret = text_of(self.attr("api_secret"), "api_secret");
  // The clock Python's time.time() reads: time() reads a coarser one, which can stand a
  // second apart from it.
  long now = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  // The JSON is put together by hand in a fixed order of claims. Names and key go through
  // `append_string` because they may hold quotes or backslashes, which would otherwise break the
  // text.
  std::string claims = "{\"video\":{\"roomJoin\":true,\"room\":";
  rt::base::json::append_string(claims, text_of(self.attr("room_name"), "room_name"), true);
  claims += ",\"canPublish\":true,\"canSubscribe\":true,\"canPublishData\":true},\"sub\":";
  rt::base::json::append_string(claims, text_of(self.attr("identity"), "identity"), true);
  claims += ",\"iss\":";
  rt::base::json::append_string(claims, text_of(self.attr("api_key"), "api_key"), true);
  claims += ",\"nbf\":";
  claims += std::to_string(now);
  claims += ",\"exp\":";
  // For a clock at 1000000, `nbf` is 1000000 and `exp` is 1000000 + 21600 = 1021600.
  claims += std::to_string(now + kTokenLifetime);
  claims += "}";
  std::string token = rt::base::crypto::jwt_hs256(R"({"alg":"HS256","typ":"JWT"})", claims, secret);
  // Wipes this function's copy of the secret; the Python string on the session stays as it is for
  // the next token.
  rt::base::crypto::cleanse(secret);
  return nb::str(token.data(), token.size());
}

// One conversation in the connected room: the task group, the orchestrator, until the
// send task ends it.
Task<void> converse(nb::object self, nb::object room, nb::object inputs, nb::object outputs,
                    nb::object state) {
  // New queues for each conversation, so nothing left over from an earlier one is replayed.
  nb::object input_queue = refs().queue(), output_queue = refs().queue();
  nb::object group = refs().task_group();
  co_await enter_context(group);
  nb::object error;
  try {
    // The orchestrator class is read from the module at this point, so a replacement set there is
    // the one that runs.
    nb::object orchestrator = refs().module.attr("LiveKitRealtimeOrchestrator")(
        room, group, input_queue, output_queue, inputs, outputs, state, self.attr("_logger"));
    co_await await_py(orchestrator.attr("start")());
    // Reached when `start` returns normally. Leaving the group with an error makes
    // `asyncio.TaskGroup` cancel the tasks that still run; a plain exit would wait for them to
    // finish by themselves.
    raise_cancelled();
  } catch (nb::python_error& e) {
    error = rt::py::error_value(e);
  }
  // Awaited outside the handler. The group waits here for its cancelled tasks before the outcome
  // goes on to the caller.
  co_await leave_context(std::move(group), std::move(error));
}

Task<void> join(nb::object self, nb::object room, nb::object inputs, nb::object outputs, nb::object state) {
  // Signed right before connecting, so the token's lifetime starts with this attempt and not with
  // the session's construction.
  nb::object token = self.attr("_generate_token")();
  co_await await_py(room.attr("connect")(self.attr("url"), token));
  co_await converse(self, room, inputs, outputs, state);
}

// The room is left however the run ends; a failing disconnect is logged and the run's
// own outcome goes on.
Task<void> in_room(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  nb::object room = rtc("Room")();
  // Connecting is part of `join`, so the disconnect is also called when the connection fails.
  co_await run_then_close(self.attr("_logger"), "Disconnecting the LiveKit room failed.",
                          join(self, room, inputs, outputs, state), room.attr("disconnect"));
}

Task<void> session_start(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  static constinit rt::py::Once check{[] { return optional_packages_check(kModule); }};
  // Done before the first use of `rtc`, so an absent package is reported by this check and not by
  // a failing import in the middle of a run.
  check("livekit.rtc", nb::arg("extras") = "livekit");
  nb::object logger = self.attr("_logger");
  logger.attr("info")("Starting 'LiveKitRealtimeSession'.");
  co_await ended_normally(logger, in_room(self, inputs, outputs, state));
}

}  // namespace

void init_livekit_realtime_session(nb::module_& m) {
  Refs& r = refs();
  // Kept so that `key`, `session_init` and `converse` can read the module's attributes at call
  // time.
  r.module = m;
  nb::module_ events = nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
  r.event = events.attr("RealtimeEvent");
  r.activity_type = events.attr("RealtimeActivityType");
  r.base_orchestrator =
      rt::py::lookup("ravu_inference.realtime_session._orchestrator.BaseRealtimeOrchestrator");
  nb::module_ audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio");
  nb::object input = audio.attr("InputAudioConfig"), noise = audio.attr("NoiseThreshold");
  // These settings are copied into C++ numbers once; changing the Python constants after the
  // import has no effect on this module.
  r.input_rate = nb::cast<long>(input.attr("SAMPLE_RATE"));
  r.input_channels = nb::cast<long>(input.attr("CHANNELS"));
  r.bytes_per_sample = nb::cast<long>(input.attr("BYTES_PER_SAMPLE"));
  r.output_rate = nb::cast<long>(audio.attr("OutputAudioConfig").attr("SAMPLE_RATE"));
  r.rms = nb::cast<double>(noise.attr("RMS"));
  r.spike = nb::cast<double>(noise.attr("SPIKE"));
  r.spike_ratio = nb::cast<double>(noise.attr("SPIKE_RATIO"));
  // Has to come before the session class is built below, which takes its base from this module
  // attribute.
  rt::py::reexport(m, nb::module_::import_("ravu_inference.realtime_session.realtime_session"),
                   {"BaseRealtimeSession"});

  auto str = [](const char* s) { return nb::object(nb::str(s)); };
  // `TRUE` is the text "true", not a boolean, because `read_text` compares it with a stream
  // attribute that arrives as a string.
  m.attr("Key") = constant_class("Key", kModule, "Defines valid keys in LiveKit Realtime Session.", {
      {"INPUT_AUDIO", str("input_audio")}, {"LK_TRANSCRIPTION", str("lk.transcription")},
      {"LK_TRANSCRIPTION_FINAL", str("lk.transcription_final")},
      {"TRACK_SUBSCRIBED", str("track_subscribed")}, {"TRUE", str("true")}});
  // 32768 is 2 to the 15th, so the lowest sample, -32768, scales to exactly -1.0. The noise gate
  // uses the C++ value and does not read this attribute back.
  m.attr("PCM16_MAX_ABS_VALUE") = nb::float_(r.full_scale);

  rt::py::ClassBuilder o("LiveKitRealtimeOrchestrator", kModule);
  o.base(*r.base_orchestrator);
  o.doc("[BETA] Runs one conversation in a connected LiveKit room: publishes the input audio "
        "as a microphone track and turns the room's audio tracks and transcriptions into "
        "output events.");
  o.method("__init__", &orchestrator_init, nb::arg("self"), nb::arg("room").none(),
           nb::arg("task_group").none(), nb::arg("input_queue").none(), nb::arg("output_queue").none(),
           nb::arg("input_streamers").none(), nb::arg("output_streamers").none(), nb::arg("state").none(),
           nb::arg("logger").none());
  o.method("start", rt::coro::async_fn(o.qualname("start"), &orchestrator_start), nb::arg("self"),
           "Sets the room up and runs the conversation until the send task ends.");
  o.method("_setup_room", rt::coro::async_fn(o.qualname("_setup_room"), &setup_room), nb::arg("self"),
           "Publishes the input track and registers the room's handlers.");
  o.method("_take_started_tasks", &take_started_tasks, nb::arg("self"),
           "The tasks the room's handlers started; the handlers start none afterwards.");
  o.method("_send_model_input", rt::coro::async_fn(o.qualname("_send_model_input"), &send_model_input),
           nb::arg("self"), "Captures the input audio into the room's audio source until a termination.");
  o.method("_stream_output", rt::coro::async_fn(o.qualname("_stream_output"), &livekit_output),
           nb::arg("self"), "Hands every output event to the output streamers, in order.");
  o.method("_on_audio_output", &on_audio_output, nb::arg("self"), nb::arg("track").none(),
           nb::arg("publication").none(), nb::arg("participant").none(),
           "Starts a task that plays a subscribed audio track.");
  o.method("_on_text_output", &on_text_output, nb::arg("self"), nb::arg("reader").none(),
           nb::arg("participant_identity").none(), "Starts a task that reads a transcription stream.");
  o.method("_on_disconnected", &on_disconnected, nb::arg("self"), nb::arg("args"),
           "Ends the conversation when the room is disconnected from the other side.");
  o.method("_process_text_output",
           rt::coro::async_fn(o.qualname("_process_text_output"), &process_text_output), nb::arg("self"),
           nb::arg("reader").none(), nb::arg("identity").none(),
           "Turns a transcription stream's chunks into input or output text events.");
  o.method("_process_audio_output",
           rt::coro::async_fn(o.qualname("_process_audio_output"), &process_audio_output), nb::arg("self"),
           nb::arg("audio_stream").none(),
           "Turns an audio stream's frames into output audio at the output rate, without noise.");
  o.method("_is_noise_audio", &is_noise_audio, nb::arg("self"), nb::arg("audio_event").none(),
           "Whether a received frame is noise.");
  o.method("_resample_audio", &resample_audio, nb::arg("self"), nb::arg("audio").none(),
           nb::arg("input_sample_rate").none(), nb::arg("output_sample_rate").none(),
           "16-bit PCM converted on its own to another rate.");
  annotate_orchestrator(o, false);
  rt::py::method_types(o, "_setup_room", {{"return", "None"}});
  rt::py::method_types(o, "_resample_audio",
                          {{"audio", "bytes"}, {"input_sample_rate", "int"},
                           {"output_sample_rate", "int"}, {"return", "bytes"}});
  m.attr("LiveKitRealtimeOrchestrator") = o.build();

  rt::py::ClassBuilder s("LiveKitRealtimeSession", kModule);
  s.base(m.attr("BaseRealtimeSession"));
  s.doc("[BETA] A realtime session that joins a LiveKit room as one participant.");
  s.method("__init__", &session_init, nb::arg("self"), nb::arg("url").none(),
           nb::arg("api_key").none() = nb::none(), nb::arg("api_secret").none() = nb::none(),
           nb::arg("room_name").none() = nb::none(), nb::arg("identity").none() = nb::none(),
           nb::arg("retry_config").none() = nb::none());
  s.method("_validate_credential", &validate_credential, nb::arg("self"), nb::arg("credential").none(),
           nb::arg("param_name").none(), nb::arg("var_name").none(),
           "The credential, else the environment variable; ValueError when neither is set.");
  s.method("_generate_token", &generate_token, nb::arg("self"),
           "A new access token that lets the identity join the room.");
  s.method("_start", rt::coro::async_fn(s.qualname("_start"), &session_start), nb::arg("self"),
           nb::arg("input_streamers").none(), nb::arg("output_streamers").none(), nb::arg("state").none(),
           "Joins the room and runs one conversation in it.");
  rt::py::method_types(s, "__init__",
                          {{"url", "str"},
                           {"api_key", "str | None"},
                           {"api_secret", "str | None"},
                           {"room_name", "str | None"},
                           {"identity", "str | None"},
                           {"retry_config", "RetryConfig | None"}});
  rt::py::method_types(s, "_validate_credential",
                          {{"credential", "str | None"}, {"param_name", "str"}, {"var_name", "str"},
                           {"return", "str"}});
  rt::py::method_types(s, "_generate_token", {{"return", "str"}});
  annotate_session_run(s, "_start");
  m.attr("LiveKitRealtimeSession") = s.build();
  rt::py::set_all(m, {"Key", "PCM16_MAX_ABS_VALUE", "LiveKitRealtimeOrchestrator", "LiveKitRealtimeSession"});
}

}  // namespace inference::realtime_session
