// ravu_inference.realtime_session.openai_realtime_session: OpenAI realtime models over
// our AsyncOpenAI's realtime connection. Server events are read by attribute (`type`,
// `delta`), so any connection with the openai library's surface serves.
#include <string>

#include "inference/companion.h"
#include "inference/realtime_session/constants/constant_class.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/realtime_support.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Runs a realtime conversation over an OpenAI connection and publishes the session and
// orchestrator classes to Python. `_start` creates a client, `connected` enters and leaves its
// connection, and `converse` configures the session and starts the orchestrator inside a task
// group. Input events come off one queue, pass through an optional resampler and go out as base64
// audio or text items; server events become output events on a second queue. The functions share
// Python objects through `refs()`, which the module initialiser must fill before a session is
// created.
constexpr const char* kModule = "ravu_inference.realtime_session.openai_realtime_session";
constexpr long kProviderRate = 24000;  // "audio/pcm" is 24 kHz only

using rt::coro::await_py;
using rt::coro::Task;

// The first four references stay unset until `init_openai_realtime_session` assigns them, while
// `queue` is looked up as soon as the struct is constructed.
struct Refs {
  rt::py::Immortal module, base_orchestrator, event, activity_type;
  rt::py::Immortal queue = rt::py::lookup("asyncio.Queue");
};

// Built on the first call rather than at library load, because constructing `Refs` looks up
// `asyncio.Queue` and so needs a running interpreter.
Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

// The activity type is found by attribute name, so a name that `RealtimeActivityType` lacks raises
// AttributeError at the call, not at compile time.
nb::object activity(const char* name) {
  return refs().event.attr("activity")(refs().activity_type.attr(name));
}

void orchestrator_init(nb::handle self, nb::object connection, nb::object task_group,
                       nb::object input_queue, nb::object output_queue,
                       nb::object input_streamers, nb::object output_streamers, nb::object state,
                       nb::object logger, nb::object input_audio_rate) {
  refs().base_orchestrator.attr("__init__")(self, connection, task_group, input_queue,
                                            output_queue, input_streamers, output_streamers,
                                            state, logger);
  // None means the audio is forwarded as it came. That holds for a missing rate and for 24000; a
  // rate of 16000 builds a converter to 24000, which turns every 2 input samples into 3 over the
  // whole stream.
  nb::object resampler = nb::none();
  if (!input_audio_rate.is_none() && !equals(input_audio_rate, nb::int_(kProviderRate))) {
    // libsoxr loads with the first session that needs it, not with the package.
    static constinit rt::py::Once resampler_type{
        [] { return rt::py::lookup("ravu_inference._resample.Resampler"); }};
    resampler = resampler_type(input_audio_rate, kProviderRate, 1);
  }
  nb::setattr(self, "_resampler", resampler);
}

// `pcm` must be a bytes object, since `PyBytes_GET_SIZE` does not check the type. Empty audio
// returns before any request is made, which lets callers pass on whatever the resampler gave, even
// nothing.
Task<void> append_audio(nb::object connection, nb::object pcm) {
  if (PyBytes_GET_SIZE(pcm.ptr()) == 0) co_return;
  co_await await_py(connection.attr("input_audio_buffer").attr("append")(
      nb::arg("audio") = base64_text(pcm)));
}

// The audio the resampler still holds back, at the end of an input.
Task<void> send_tail(nb::object connection, nb::object resampler) {
  if (resampler.is_none()) co_return;
  // `flush` is called before the first await, and an empty tail is dropped by `append_audio`.
  nb::object tail = resampler.attr("flush")();
  co_await append_audio(connection, std::move(tail));
}

// An empty audio event marks the end of an input's audio (`_input_ended`, or pushed).
Task<void> send_input(nb::object connection, nb::object resampler, nb::object event) {
  InputKind kind = input_kind(event);
  if (kind == InputKind::Audio) {
    nb::object data = event.attr("data");
    // Guards the unchecked size macro below: audio events whose data is not bytes are dropped
    // without an error.
    if (!PyBytes_Check(data.ptr())) co_return;
    // The end marker goes to `send_tail` instead of `process`. Without a resampler it sends
    // nothing, as no audio was held back.
    if (PyBytes_GET_SIZE(data.ptr()) == 0) {
      co_await send_tail(connection, resampler);
      co_return;
    }
    // While the converter fills its filter it gives nothing, and nothing is sent.
    if (!resampler.is_none()) data = resampler.attr("process")(data);
    co_await append_audio(connection, std::move(data));
  } else if (kind == InputKind::Text) {
    // The text is first added to the conversation and then a response is requested, so that the
    // response can take the new item into account. Audio input makes no such request here. Events
    // of other kinds fall through and are ignored.
    nb::dict item = user_text_item(event.attr("data"));
    co_await await_py(connection.attr("conversation").attr("item").attr("create")(nb::arg("item") = item));
    co_await await_py(connection.attr("response").attr("create")());
  }
}

// Sends until the input ends with a TERMINATION, the resampled audio's tail included.
Task<void> send_model_input(nb::object self) {
  static constinit rt::py::Once cancelled{[] { return rt::py::lookup("asyncio.CancelledError"); }};
  nb::object connection = self.attr("connection");
  nb::object resampler = self.attr("_resampler");
  for (;;) {
    nb::object event;
    // `co_await` is not allowed inside a catch handler, so the handler only decides whether to
    // rethrow. A cancellation that did not come from outside leaves `event` invalid, and the code
    // after the handler takes that as the end of the input.
    try {
      event = co_await await_py(self.attr("_next_input")());
    } catch (nb::python_error& e) {
      if (!e.matches(*cancelled) || cancelled_from_outside()) throw;
    }
    if (!event.is_valid()) {
      // The tail has to go out before the cancellation is raised again, otherwise the last
      // converted samples of the input would be lost.
      co_await send_or_end(send_tail(connection, resampler));
      raise_cancelled();
    }
    co_await send_or_end(send_input(connection, resampler, std::move(event)));
  }
}

// The end of one input streamer's events: its audio's tail follows them.
void input_ended(nb::handle self, nb::handle) {
  if (self.attr("_resampler").is_none()) return;
  // The marker goes through the queue rather than flushing at once, so audio queued earlier is
  // converted before the tail is taken. `converse` creates the queue without a size limit, so
  // `put_nowait` does not fail for lack of room.
  self.attr("input_queue").attr("put_nowait")(refs().event.attr("input_audio")(nb::bytes("", 0)));
}

// The result must be bytes, because `handle_event` measures it with the unchecked size macro.
nb::object decode_audio(nb::handle self, nb::handle payload) {
  return strict_audio(self.attr("_logger"), payload);
}

void put_output(nb::handle self, nb::object event) {
  self.attr("output_queue").attr("put_nowait")(event);
}

void log_error_event(nb::handle self, nb::handle event) {
  // Each attribute is read with None as its default, so an error event lacking a code or message
  // is still logged. Nothing is raised, and `receive_body` goes on to the next event.
  nb::object error = nb::getattr(event, "error", nb::none());
  nb::object code = error.is_none() ? nb::none() : nb::getattr(error, "code", nb::none());
  nb::object message = error.is_none() ? nb::none() : nb::getattr(error, "message", nb::none());
  self.attr("_logger").attr("error")("OpenAI realtime error (%s): %s", code, message);
}

// Maps one server event to at most one output event. It does not await, so events reach the output
// queue in the order they were received. Types without a branch here are ignored, as are events
// whose `type` is not a string.
void handle_event(nb::handle self, nb::handle event) {
  nb::object type = nb::getattr(event, "type", nb::none());
  if (!PyUnicode_Check(type.ptr())) return;
  // The view points into the text held by `type`, which must therefore stay alive until the last
  // comparison.
  std::string_view t = nb::cast<std::string_view>(type);
  if (t == "response.output_audio.delta") {
    // A missing `delta` is passed on as None, and audio that decodes to nothing produces no output
    // event.
    nb::object audio = decode_audio(self, nb::getattr(event, "delta", nb::none()));
    if (PyBytes_GET_SIZE(audio.ptr()) > 0) put_output(self, refs().event.attr("output_audio")(audio));
  } else if (t == "response.output_audio_transcript.delta") {
    // The transcript of the spoken reply becomes text output; an empty or non-string delta is
    // dropped.
    nb::object delta = nb::getattr(event, "delta", nb::none());
    if (PyUnicode_Check(delta.ptr()) && PyUnicode_GET_LENGTH(delta.ptr()) > 0)
      put_output(self, refs().event.attr("output_text")(delta));
  } else if (t == "response.done") {
    put_output(self, activity("TEXT_COMPLETE"));
  } else if (t == "error") {
    log_error_event(self, event);
  }
}

// A message that is no JSON is skipped: the connection's iteration goes on after it.
Task<void> receive_body(nb::object self) {
  nb::object iterator = async_iterator(self.attr("connection"));
  for (;;) {
    nb::object event;
    bool skipped = false;
    try {
      event = co_await next_message(iterator);
    } catch (nb::python_error& e) {
      if (!undecodable(e)) throw;
      skipped = true;
    }
    // Must be tested before `is_valid`: a skipped message also leaves `event` invalid and would
    // otherwise be taken for the end of the stream.
    if (skipped) {
      skip_malformed(self.attr("_logger"), "OpenAI");
      continue;
    }
    if (!event.is_valid()) co_return;
    handle_event(self, event);
  }
}

Task<void> receive_model_output(nb::object self) {
  co_await receive_then_terminate(self, receive_body(self));
}

// Returns the bound methods without calling them. They are looked up on `self` by name, so a
// subclass override is picked up, and the names must match those registered in
// `init_openai_realtime_session`.
nb::list task_bodies(nb::handle self) {
  nb::list bodies;
  bodies.append(self.attr("_receive_model_output"));
  bodies.append(self.attr("_stream_output"));
  return bodies;
}

// ---- the session ----

nb::object module_name(const char* name) { return refs().module.attr(name); }

void session_init(nb::handle self, nb::object model_name, nb::object api_key, nb::object config,
                  nb::object retry_config) {
  // Runs first because `_logger` is read on the next line and is not set in this function.
  refs().module.attr("BaseRealtimeSession").attr("__init__")(self, retry_config);
  self.attr("_logger").attr("info")(
      "The 'OpenAIRealtimeSession' class is currently in beta and may be subject to changes in "
      "the future.\nIt is intended only for quick prototyping in local environments.\nPlease "
      "avoid using it in production environments.");
  static constinit rt::py::Once check{[] { return optional_packages_check(kModule); }};
  check("websockets", nb::arg("extras") = "openai");
  nb::setattr(self, "model_name", model_name);
  nb::object key = api_key;
  // An empty key counts as missing, so `""` also falls back to the environment variable.
  if (key.is_none() || !truthy(key)) key = rt::py::lookup("os.environ.get")("OPENAI_API_KEY");
  nb::setattr(self, "api_key", key);
  // The defaults are copied so that one session's settings do not leak into the next.
  // `PyDict_Copy` returns a new reference and `borrow` adds a second, which the `Py_DECREF` below
  // gives back.
  nb::dict merged = nb::borrow<nb::dict>(PyDict_Copy(module_name("DEFAULT_REALTIME_SESSION_CONFIG").ptr()));
  Py_DECREF(merged.ptr());
  if (!config.is_none())
    for (nb::handle k : snapshot(config.attr("keys")())) merged[k] = config[k];
  // The merge is shallow: passing `{"audio": {...}}` keeps the default `type` beside it, while a
  // key present in both takes the caller's value whole, nested mappings included.
  nb::setattr(self, "config", merged);
  if (key.is_none() || !truthy(key))
    rt::py::raise_value_error(
        "If `api_key` is not provided, the `OPENAI_API_KEY` environment variable must be set.");
}

// The rate of the input streamers' audio: 16 kHz unless the configuration declares the
// input format itself, whose audio is then forwarded unchanged.
nb::object input_audio_rate(nb::handle config) {
  nb::object audio = config.attr("get")("audio");
  // Both levels are checked to be mappings before they are searched. A configuration with only
  // `audio.output` therefore still gets the default rate, while one with `audio.input.format`
  // gives None, which leaves the orchestrator without a resampler.
  if (rt::py::is_mapping(audio)) {
    nb::object input = audio.attr("get")("input");
    if (rt::py::is_mapping(input) && !input.attr("get")("format").is_none()) return nb::none();
  }
  return rt::py::lookup("ravu_inference.realtime_session.constants.audio.InputAudioConfig.SAMPLE_RATE");
}

Task<void> converse(nb::object self, nb::object connection, nb::object inputs,
                    nb::object outputs, nb::object state) {
  // Two separate, unbounded queues made anew for each conversation, so no events carry over from
  // an earlier one.
  nb::object input_queue = refs().queue(), output_queue = refs().queue();
  nb::object group = rt::py::lookup("asyncio.TaskGroup")();
  co_await enter_context(group);
  nb::object error;
  try {
    // The configuration is sent before the orchestrator starts, so the session's audio format is
    // requested before any audio is appended.
    co_await await_py(connection.attr("session").attr("update")(nb::arg("session") = self.attr("config")));
    nb::object orchestrator = module_name("OpenAIRealtimeOrchestrator")(
        connection, group, input_queue, output_queue, inputs, outputs, state,
        self.attr("_logger"), nb::arg("input_audio_rate") = input_audio_rate(self.attr("config")));
    co_await await_py(orchestrator.attr("start")());
    // Even a normal return from `start` leaves the block as a cancellation. A task group that
    // exits with an exception cancels its remaining tasks, whereas a plain exit would wait for
    // them to finish.
    raise_cancelled();
  } catch (nb::python_error& e) {
    // Kept for after the handler, since leaving the group has to be awaited and a handler cannot
    // do that.
    error = rt::py::error_value(e);
  }
  co_await leave_context(std::move(group), std::move(error));
}

// Cleans up from the inside out: the connection is left first, then the client is closed, and then
// a stored error is raised again. The outer try also covers a failed connect, so the client is
// closed in that case too.
Task<void> connected(nb::object self, nb::object client, nb::object inputs, nb::object outputs,
                     nb::object state) {
  nb::object error;
  try {
    nb::object manager = client.attr("realtime").attr("connect")(nb::arg("model") = self.attr("model_name"));
    nb::object connection = co_await enter_context(manager);
    nb::object inner;
    try {
      co_await converse(self, std::move(connection), inputs, outputs, state);
    } catch (nb::python_error& e) {
      // Handed to the connection's exit, so that its context manager sees the error that ended the
      // conversation.
      inner = rt::py::error_value(e);
    }
    co_await leave_context(std::move(manager), std::move(inner));
  } catch (nb::python_error& e) {
    error = rt::py::error_value(e);
  }
  co_await await_py(client.attr("close")());
  if (error.is_valid()) raise_instance(error);
}

Task<void> session_start(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  nb::object client_class = rt::py::lookup("ravu_inference._providers.openai_client.AsyncOpenAI");
  nb::object logger = self.attr("_logger");
  std::string model = nb::cast<std::string>(nb::str(self.attr("model_name")));
  logger.attr("info")(
      nb::str(("Starting 'OpenAIRealtimeSession' with model: " + rt::py::quoted(model) + ".").c_str()));
  // Each call creates its own client, which `connected` closes, so a later `_start` does not meet
  // a closed one.
  nb::object client = client_class(nb::arg("api_key") = self.attr("api_key"));
  co_await ended_normally(logger, connected(self, std::move(client), inputs, outputs, state));
}

}  // namespace

void init_openai_realtime_session(nb::module_& m) {
  Refs& r = refs();
  // The references are stored before the classes are built, because `o.base` below and the
  // functions above read them.
  r.module = m;
  nb::module_ events = nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
  r.event = events.attr("RealtimeEvent");
  r.activity_type = events.attr("RealtimeActivityType");
  r.base_orchestrator =
      rt::py::lookup("ravu_inference.realtime_session._orchestrator.BaseRealtimeOrchestrator");
  rt::py::reexport(m, nb::module_::import_("ravu_inference.realtime_session.realtime_session"),
                   {"BaseRealtimeSession"});

  auto str = [](const char* s) { return nb::object(nb::str(s)); };
  m.attr("Key") = constant_class("Key", kModule, "Field names of the OpenAI realtime protocol.", {
      {"CONTENT", str("content")}, {"INPUT_TEXT", str("input_text")},
      {"MODALITIES", str("modalities")}, {"ROLE", str("role")}, {"TEXT", str("text")},
      {"TYPE", str("type")}});
  m.attr("InputType") = constant_class("InputType", kModule, "Values of the user text item.", {
      {"MESSAGE", str("message")}, {"USER", str("user")}});
  // `handle_event` compares against its own string literals, so changing a value here does not
  // change which events are handled.
  m.attr("OutputType") = constant_class("OutputType", kModule, "Server event types acted on.", {
      {"OUTPUT_AUDIO", str("response.output_audio.delta")},
      {"OUTPUT_TEXT", str("response.output_audio_transcript.delta")},
      {"TEXT_DONE", str("response.done")}});
  nb::dict config;
  config["type"] = "realtime";
  // `session_init` reads this attribute each time a session is constructed, so a change to the
  // dictionary affects sessions created afterwards but not existing ones.
  m.attr("DEFAULT_REALTIME_SESSION_CONFIG") = config;
  rt::py::module_types(m, {{"DEFAULT_REALTIME_SESSION_CONFIG", "dict[str, Any]"}});

  rt::py::ClassBuilder o("OpenAIRealtimeOrchestrator", kModule);
  o.base(*r.base_orchestrator);
  o.doc("[BETA] Runs one realtime conversation over an open OpenAI realtime connection.");
  // `input_audio_rate` is keyword-only and defaults to None, so an orchestrator built without it
  // forwards audio unconverted.
  o.method("__init__", &orchestrator_init, nb::arg("self"), nb::arg("connection").none(),
           nb::arg("task_group").none(), nb::arg("input_queue").none(),
           nb::arg("output_queue").none(), nb::arg("input_streamers").none(),
           nb::arg("output_streamers").none(), nb::arg("state").none(), nb::arg("logger").none(),
           nb::kw_only(), nb::arg("input_audio_rate").none() = nb::none());
  const std::string q = "OpenAIRealtimeOrchestrator.";
  o.method("_task_bodies", &task_bodies, nb::arg("self"));
  o.method("_send_model_input", rt::coro::async_fn(q + "_send_model_input", &send_model_input),
           nb::arg("self"), "Sends the input events to the model until a termination.");
  o.method("_receive_model_output",
           rt::coro::async_fn(q + "_receive_model_output", &receive_model_output), nb::arg("self"),
           "Turns the server events into output events until the event stream ends.");
  o.method("_input_ended", &input_ended, nb::arg("self"), nb::arg("streamer"),
           "When the input audio is converted: an empty audio event on the input queue, so "
           "that the converter's tail follows the streamer's last audio.");
  o.method("_decode_audio", &decode_audio, nb::arg("self"), nb::arg("encoded_audio").none(),
           "Decodes a base64 audio payload to bytes; empty bytes when empty or invalid.");
  annotate_orchestrator(o, false);
  rt::py::method_types(o, "__init__", {{"input_audio_rate", "int | None"}});
  rt::py::method_types(o, "_input_ended", {{"streamer", "BaseInputStreamer"}});
  rt::py::method_types(o, "_decode_audio", {{"encoded_audio", "str"}, {"return", "bytes"}});
  // `converse` fetches the class from the module under this name for every conversation, so the
  // attribute name must stay in step with that lookup.
  m.attr("OpenAIRealtimeOrchestrator") = o.build();

  rt::py::ClassBuilder s("OpenAIRealtimeSession", kModule);
  // Relies on the re-export above having put `BaseRealtimeSession` on the module; `session_init`
  // reads it from there as well.
  s.base(m.attr("BaseRealtimeSession"));
  s.doc("[BETA] A realtime session for OpenAI realtime models.");
  s.method("__init__", &session_init, nb::arg("self"), nb::arg("model_name"),
           nb::arg("api_key").none() = nb::none(), nb::arg("config").none() = nb::none(),
           nb::arg("retry_config").none() = nb::none());
  s.method("_start", rt::coro::async_fn("OpenAIRealtimeSession._start", &session_start),
           nb::arg("self"), nb::arg("input_streamers").none(), nb::arg("output_streamers").none(),
           nb::arg("state").none(), "Runs one conversation with the provider.");
  rt::py::method_types(s, "__init__",
                          {{"model_name", "str"},
                           {"api_key", "str | None"},
                           {"config", "Mapping[str, Any] | None"},
                           {"retry_config", "RetryConfig | None"}});
  annotate_session_run(s, "_start");
  m.attr("OpenAIRealtimeSession") = s.build();
  rt::py::set_all(m, {"Key", "InputType", "OutputType", "DEFAULT_REALTIME_SESSION_CONFIG",
                      "OpenAIRealtimeOrchestrator", "OpenAIRealtimeSession"});
}

}  // namespace inference::realtime_session
