// ravu_inference.realtime_session.xai_realtime_session: xAI's realtime voice service over
// one websocket of JSON events in the OpenAI-style realtime vocabulary. The receive loop
// parses each message with simdjson and dispatches in C++; a Python mapping is built only
// for a subclass that overrides `_process_model_output`.
#include <string>
#include <string_view>

#include "inference/companion.h"
#include "inference/realtime_session/constants/constant_class.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/realtime_support.h"
#include "inference/realtime_session/streamer_base.h"
#include "inference/records.h"
#include "rt/base/codec/base64.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"
#include "rt/json/dumps.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule = "ravu_inference.realtime_session.xai_realtime_session";
// Bound on the batches waiting in `tool_call_queue`. A slow tool therefore cannot make the queue
// grow without end; process_response_done gives up the oldest batch instead.
constexpr size_t kMaxWaitingBatches = 32;

using rt::coro::await_py;
using rt::coro::Task;

// Python objects the code needs again and again. The first row stays empty until
// init_xai_realtime_session fills it, with `base_process` last because it comes from the finished
// orchestrator class; the other members are looked up when the struct is created.
struct Refs {
  rt::py::Immortal module, base_orchestrator, base_process, event, activity_type;
  rt::py::Immortal queue = rt::py::lookup("asyncio.Queue");
  rt::py::Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
};

// constinit rules out run-time initialisation of the static, so the Python lookups inside Refs
// wait for the first call instead of running while the library loads.
Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

// `name` must be a member of RealtimeActivityType, or the attribute lookup throws. "TEXT_COMPLETE"
// is used without metadata, "TOOL_CALL" with a dict describing the call.
nb::object activity(const char* name, nb::handle metadata = nb::none()) {
  return refs().event.attr("activity")(refs().activity_type.attr(name), metadata);
}

// ---- the orchestrator ----

void orchestrator_init(nb::handle self, nb::object ws, nb::object task_group,
                       nb::object input_queue, nb::object output_queue,
                       nb::object input_streamers, nb::object output_streamers, nb::object state,
                       nb::object tool_dict, nb::object logger) {
  // The base constructor runs first and is not given the tool map, so the attributes set below win
  // over whatever it stored under the same names. It is called on the class with `self` passed
  // explicitly, which keeps a subclass's own `__init__` from being entered again.
  refs().base_orchestrator.attr("__init__")(self, ws, task_group, input_queue, output_queue,
                                            input_streamers, output_streamers, state, logger);
  nb::setattr(self, "ws", ws);
  nb::setattr(self, "tool_dict", tool_dict);
  // The queue carries finished batches from the receive loop to the tool loop, while
  // `_pending_tool_calls` collects the batch still growing. Both are created per orchestrator, so
  // calls left over from an earlier connection do not reach a new one.
  nb::setattr(self, "tool_call_queue", refs().queue());
  nb::setattr(self, "_pending_tool_calls", nb::list());
}

// The message is serialised before the socket is touched, so a value JSON cannot hold throws with
// nothing sent. Errors of the send itself pass through; the conversation loops wrap this in
// send_or_end, while converse awaits it directly for the first message.
Task<void> send_json(nb::object ws, nb::object message) {
  co_await await_py(ws.attr("send")(nb::str(rt::json::dumps(message).c_str())));
}

nb::dict typed(const char* type) {
  nb::dict d;
  d["type"] = type;
  return d;
}

// One input event on the wire: audio as one append, text as a user message and a
// response request; anything else sends nothing.
Task<void> send_input(nb::object ws, nb::object event) {
  InputKind kind = input_kind(event);
  if (kind == InputKind::Audio) {
    nb::object data = event.attr("data");
    // Data that is not bytes, or is empty, ends the event here, so no empty append goes out.
    if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) == 0) co_return;
    nb::dict append;
    append["type"] = "input_audio_buffer.append";
    append["audio"] = base64_text(data);
    co_await send_json(ws, append);
  } else if (kind == InputKind::Text) {
    nb::dict create;
    create["type"] = "conversation.item.create";
    create["item"] = user_text_item(event.attr("data"));
    co_await send_json(ws, create);
    // The item has to go first: this request asks the model to answer the conversation as it
    // stands when the request arrives.
    co_await send_json(ws, typed("response.create"));
  }
}

// Each send is awaited before the next event is fetched, so events reach the wire in the order
// `_next_input` yields them. The loop has no exit of its own; it ends only by an exception from
// one of the two awaits.
Task<void> send_model_input(nb::object self) {
  nb::object ws = self.attr("ws");
  for (;;) {
    nb::object event = co_await await_py(self.attr("_next_input")());
    co_await send_or_end(send_input(ws, std::move(event)));
  }
}

// ---- server events ----

void put_output(nb::handle self, nb::object event) {
  // put_nowait does not suspend, so the handlers that are not coroutines can use it too. The queue
  // converse creates has no size limit, so it cannot be full.
  self.attr("output_queue").attr("put_nowait")(event);
}

nb::object decode_audio(nb::handle self, nb::handle payload) {
  return strict_audio(self.attr("_logger"), payload);
}

// Takes the base64 text as a view into the parsed document, without making a Python str of it.
// Empty text, and audio that decodes to zero bytes, put no event. PyBytes_GET_SIZE does not check
// its argument, so strict_audio has to return bytes.
void audio_delta(nb::handle self, std::string_view b64) {
  if (b64.empty()) return;
  nb::object audio = strict_audio(self.attr("_logger"), b64);
  if (PyBytes_GET_SIZE(audio.ptr()) > 0) put_output(self, refs().event.attr("output_audio")(audio));
}

void malformed(nb::handle self) { skip_malformed(self.attr("_logger"), "XAI"); }

// A text member: an event when it is non-empty text; none, like a missing one, gives
// nothing; any other value makes the event malformed.
void text_delta(nb::handle self, const char* factory, nb::handle text) {
  // With `output_text`, "hi" puts one event, "" and None put nothing, and 5 or a list counts as
  // malformed.
  if (PyUnicode_Check(text.ptr())) {
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) put_output(self, refs().event.attr(factory)(text));
  } else if (!text.is_none()) {
    malformed(self);
  }
}

// "arguments" as text holding a JSON object, or an object already; anything else gives
// no arguments.
nb::object call_arguments(nb::handle arguments) {
  if (PyDict_Check(arguments.ptr())) return nb::borrow(arguments);
  if (PyUnicode_Check(arguments.ptr()) && PyUnicode_GET_LENGTH(arguments.ptr()) > 0) {
    // The text {"city":"Oslo"} gives that dict. The text [1] parses but is no dict, and the
    // cut-off {"city" fails with a ValueError that is swallowed, so both fall through to the empty
    // dict. Other errors propagate.
    try {
      nb::object parsed = rt::json::loads(nb::cast<std::string_view>(arguments));
      if (PyDict_Check(parsed.ptr())) return parsed;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  return nb::dict();
}

// A missing key gives "" and an explicit null gives None, and callers can tell them apart:
// add_call accepts "" as text but treats None as malformed.
nb::object member(nb::handle message, const char* key) {
  return message.attr("get")(key, "");
}

// Id and name must be text because the result is sent back under the id and the tool is looked up
// by the name. An accepted call is only collected here; it runs after process_response_done has
// queued its batch.
void add_call(nb::handle self, nb::object id, nb::object name, nb::handle arguments) {
  if (!PyUnicode_Check(id.ptr()) || !PyUnicode_Check(name.ptr())) return malformed(self);
  nb::object call = records::tool_call(nb::arg("id") = id, nb::arg("name") = name,
                                     nb::arg("args") = call_arguments(arguments));
  self.attr("_pending_tool_calls").attr("append")(call);
}

// Counterpart of audio_delta for a message that is a Python mapping. A missing, null, empty or
// zero delta is falsy and gives nothing; any other value is left for strict_audio to judge.
void process_audio_delta(nb::handle self, nb::object message) {
  nb::object delta = member(message, "delta");
  if (!truthy(delta)) return;
  nb::object audio = decode_audio(self, delta);
  if (PyBytes_GET_SIZE(audio.ptr()) > 0) put_output(self, refs().event.attr("output_audio")(audio));
}

void process_transcript_delta(nb::handle self, nb::object message) {
  text_delta(self, "output_text", member(message, "delta"));
}

// Reads the finished transcript of the user's speech, not a delta, and so puts `input_text` where
// the model's own words become `output_text`.
void process_input_transcription_completed(nb::handle self, nb::object message) {
  text_delta(self, "input_text", member(message, "transcript"));
}

void process_function_call_done(nb::handle self, nb::object message) {
  add_call(self, member(message, "call_id"), member(message, "name"), member(message, "arguments"));
}

// A peer that closed normally meanwhile ends the conversation, as at any send.
Task<void> process_speech_started(nb::object self, nb::object) {
  // The shared state is flagged before the network send, so whoever reads `state` sees the
  // interruption without waiting for the socket, even if the send then ends the conversation.
  co_await await_py(self.attr("state").attr("set_interruption")(true));
  co_await send_or_end(send_json(self.attr("ws"), typed("response.cancel")));
}

// Withdraws the flag set by process_speech_started. Nothing is sent, so the cancelled response is
// not resumed from here.
Task<void> process_speech_stopped(nb::object self, nb::object) {
  co_await await_py(self.attr("state").attr("set_interruption")(false));
}

// Calls of one response are handed over together, so the tool loop can send their results and then
// ask for a single new response. TEXT_COMPLETE is put whether or not there were calls, and after
// the batch is queued.
void process_response_done(nb::handle self, nb::object) {
  nb::object pending = self.attr("_pending_tool_calls");
  if (PyList_GET_SIZE(pending.ptr()) > 0) {
    nb::object queue = self.attr("tool_call_queue");
    // With 31 batches waiting the new one makes 32; with 32 the oldest is taken out first, so the
    // count stays at 32. There is no await between the check and the put, so the tool loop cannot
    // empty the queue in between and get_nowait finds a batch.
    if (nb::cast<size_t>(queue.attr("qsize")()) >= kMaxWaitingBatches) {
      queue.attr("get_nowait")();
      self.attr("_logger").attr("warning")(
          "Dropping the oldest waiting batch of tool calls: too many batches are waiting.");
    }
    queue.attr("put_nowait")(pending);
    // A new list is needed here: the queue holds the old list object itself, and clearing it would
    // empty the batch just queued.
    nb::setattr(self, "_pending_tool_calls", nb::list());
  }
  put_output(self, activity("TEXT_COMPLETE"));
}

enum class Kind {
  None, AudioDelta, TranscriptDelta, InputTranscript, TextDelta, FunctionCallDone,
  SpeechStarted, SpeechStopped, ResponseDone
};

// The comparison is exact and case-sensitive. Types without a handler, such as "session.created"
// or "response.created", map to None and are passed over without a warning.
Kind kind_of(std::string_view type) {
  if (type == "response.output_audio.delta") return Kind::AudioDelta;
  if (type == "response.output_audio_transcript.delta") return Kind::TranscriptDelta;
  if (type == "conversation.item.input_audio_transcription.completed") return Kind::InputTranscript;
  if (type == "response.text.delta") return Kind::TextDelta;
  if (type == "response.function_call_arguments.done") return Kind::FunctionCallDone;
  if (type == "input_audio_buffer.speech_started") return Kind::SpeechStarted;
  if (type == "input_audio_buffer.speech_stopped") return Kind::SpeechStopped;
  if (type == "response.done") return Kind::ResponseDone;
  return Kind::None;
}

// The dispatch of one parsed event (a mapping).
Task<void> process_model_output(nb::object self, nb::object event_type, nb::object message) {
  // A type that is not text is ignored quietly, as on the native route, where handle_message does
  // not dispatch it.
  if (!PyUnicode_Check(event_type.ptr())) co_return;
  // The handlers are called as C++ functions and not looked up on `self`, so this dispatch does
  // not see a Python override of a single handler; the hook for subclasses is
  // `_process_model_output` itself.
  switch (kind_of(nb::cast<std::string_view>(event_type))) {
    case Kind::AudioDelta: process_audio_delta(self, message); break;
    case Kind::TranscriptDelta:
    case Kind::TextDelta: process_transcript_delta(self, message); break;
    case Kind::InputTranscript: process_input_transcription_completed(self, message); break;
    case Kind::FunctionCallDone: process_function_call_done(self, message); break;
    case Kind::SpeechStarted: co_await process_speech_started(self, message); break;
    case Kind::SpeechStopped: co_await process_speech_stopped(self, message); break;
    case Kind::ResponseDone: process_response_done(self, message); break;
    case Kind::None: break;
  }
}

// Tells a missing member from one of the wrong type: {} gives "" with `is_text` true, while
// {"delta":5} or a null gives "" with `is_text` false. The view points into the document's memory
// and is valid only as long as the document lives.
std::string_view string_member(rt::json::Element object, const char* key, bool& is_text) {
  std::string_view s;
  auto found = object[key];
  is_text = true;
  if (found.error() == simdjson::NO_SUCH_FIELD) return s;
  if (found.get_string().get(s) != simdjson::SUCCESS) is_text = false;
  return s;
}

// A failed lookup gives "", the same default as `member`, so both routes treat a missing key
// alike. value_unsafe may be called only because the error was ruled out just before.
nb::object python_member(rt::json::Element object, const char* key) {
  auto found = object[key];
  if (found.error()) return nb::str("");
  return rt::json::to_python(found.value_unsafe());
}

// The same dispatch on a native element; the hot deltas build nothing but their event.
Task<void> dispatch_native(nb::object self, rt::json::Element object, std::string_view type) {
  bool text = true;
  switch (Kind kind = kind_of(type)) {
    case Kind::AudioDelta: {
      std::string_view delta = string_member(object, "delta", text);
      if (text) {
        audio_delta(self, delta);
        co_return;
      }
      // A delta that is no string goes through the mapping handler, wrapped in a dict with that
      // one key, so both routes judge odd values alike. {"delta":null} becomes {"delta": None},
      // which is falsy and puts nothing.
      nb::dict message;
      message["delta"] = python_member(object, "delta");
      process_audio_delta(self, message);
      co_return;
    }
    case Kind::TranscriptDelta:
    case Kind::TextDelta:
    case Kind::InputTranscript: {
      const char* key = kind == Kind::InputTranscript ? "transcript" : "delta";
      const char* factory = kind == Kind::InputTranscript ? "input_text" : "output_text";
      // The value is converted to Python first, because the event carries a Python str anyway and
      // text_delta needs to see null as None, distinct from a number.
      text_delta(self, factory, python_member(object, key));
      co_return;
    }
    case Kind::FunctionCallDone:
      add_call(self, python_member(object, "call_id"), python_member(object, "name"),
               python_member(object, "arguments"));
      co_return;
    // The speech and response-done handlers ignore their message argument, so None is passed and
    // no mapping is built.
    case Kind::SpeechStarted: co_await process_speech_started(self, nb::none()); co_return;
    case Kind::SpeechStopped: co_await process_speech_stopped(self, nb::none()); co_return;
    case Kind::ResponseDone: process_response_done(self, nb::none()); co_return;
    case Kind::None: co_return;
  }
}

// One received message; skipped with the warning when it is no JSON object.
Task<void> handle_message(nb::object self, nb::object raw, bool native,
                          std::shared_ptr<rt::json::Document>& spare) {
  // After the try block at most one of these is set, and neither when the input could not be
  // decoded. `doc` also keeps the memory alive that `root`, `type` and the views in
  // dispatch_native point into, across the awaits below.
  std::shared_ptr<const rt::json::Document> doc;
  nb::object parsed;
  try {
    if (PyUnicode_Check(raw.ptr())) {
      doc = rt::json::parse(nb::cast<std::string_view>(raw), spare);
    } else {
      parsed = rt::py::lookup("json.loads")(raw);  // UTF-8, -16 or -32, as json detects it
    }
  } catch (nb::python_error& e) {
    // Only undecodable input is swallowed; any other error leaves the coroutine and ends the
    // receive loop.
    if (!undecodable(e)) throw;
  }
  if (doc && doc->native() && doc->root().is_object()) {
    rt::json::Element root = doc->root();
    bool text = true;
    std::string_view type = string_member(root, "type", text);
    // On the native route a `type` that is present but no string drops the message quietly, while
    // a missing one is "" and matches no kind.
    if (native) {
      if (text) co_await dispatch_native(self, root, type);
      co_return;
    }
    parsed = rt::json::to_python(root);
  } else if (doc) {
    // Covers documents without a native form and roots that are no object. A dict found this way
    // goes to the Python method even when `native` is true; the text [1] parses, but fails the
    // dict check and is reported as malformed.
    parsed = rt::json::to_python(*doc);
  }
  if (!parsed.is_valid() || !PyDict_Check(parsed.ptr())) {
    malformed(self);
    co_return;
  }
  nb::object type = parsed.attr("get")("type", "");
  // Looked up on `self`, so a subclass's override is the one that runs.
  co_await await_py(self.attr("_process_model_output")(type, parsed));
}

Task<void> receive_body(nb::object self) {
  nb::object ws = self.attr("ws");
  // Decided once, before the first message, by comparing with the method stored at module
  // initialisation. Replacing the method during a connection therefore does not change the route.
  bool native = !overridden(self, "_process_model_output", *refs().base_process);
  // Lives outside the loop, so whatever parse leaves in it for one message is at hand for the
  // next.
  std::shared_ptr<rt::json::Document> spare;
  nb::object iterator = async_iterator(ws);
  for (;;) {
    nb::object message = co_await next_message(iterator);
    // An invalid object, which is not the same as None, marks the end of the stream.
    if (!message.is_valid()) co_return;
    // The next message is not read until this one is handled, including any send it makes, so
    // events are put out in the order they arrived.
    co_await handle_message(self, std::move(message), native, spare);
  }
}

// The body is handed over as a coroutine and not awaited here, so receive_then_terminate sees both
// its normal end and its errors.
Task<void> receive_model_output(nb::object self) {
  co_await receive_then_terminate(self, receive_body(self));
}

// ---- tools ----

Task<void> process_function_call(nb::object self, nb::object call_id, nb::object name,
                                 nb::object arguments) {
  nb::dict metadata;
  metadata["id"] = call_id;
  metadata["name"] = name;
  metadata["args"] = arguments;
  // Announced before the lookup and the call, so a consumer sees TOOL_CALL first and
  // TOOL_CALL_COMPLETE once the result is sent, also for a tool that fails or is unknown.
  put_output(self, activity("TOOL_CALL", metadata));
  nb::dict result;
  nb::object logger = self.attr("_logger");
  // Both error handlers below use this text. For a tool named add the model gets {"error": "Tool
  // 'add' execution failed"}; the exception itself goes to the log.
  std::string failed = "Tool '" + nb::cast<std::string>(nb::str(name)) + "' execution failed";
  try {
    nb::object tool = self.attr("tool_dict")[name];
    nb::object invoke = tool.attr("invoke");
    // The dict becomes keyword arguments: {"a": 1} calls invoke(a=1). PyObject_Call takes a dict
    // or null there, so any other value turns into a call without arguments.
    PyObject* call = PyObject_Call(invoke.ptr(), nb::tuple().ptr(),
                                   PyDict_Check(arguments.ptr()) ? arguments.ptr() : nullptr);
    if (!call) throw nb::python_error();
    result["output"] = co_await await_py(nb::steal(call));
  } catch (nb::python_error& e) {
    // asyncio's CancelledError derives from BaseException and not from Exception, so it is
    // rethrown and the task can still be stopped while a tool runs.
    if (!e.matches(PyExc_Exception)) throw;
    logger.attr("error")("Error executing tool '%s'", name, nb::arg("exc_info") = rt::py::error_value(e));
    result.clear();
    result["error"] = failed.c_str();
  }
  std::string text;
  try {
    // Serialising has its own try, because a tool can succeed and still return something JSON has
    // no form for.
    text = rt::json::dumps(result);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    logger.attr("error")("Tool '%s' returned a result JSON cannot hold", name,
                         nb::arg("exc_info") = rt::py::error_value(e));
    // Removes the `output` that failed, so the second dumps sees only a plain string and
    // TOOL_CALL_COMPLETE reports the same error as the model receives.
    result.clear();
    result["error"] = failed.c_str();
    text = rt::json::dumps(result);
  }
  nb::dict item, create;
  item["type"] = "function_call_output";
  item["call_id"] = call_id;
  // The result is JSON inside JSON: {"output": 5} is turned into text here, and send_json then
  // escapes that text as a string member of the message.
  item["output"] = nb::str(text.c_str(), text.size());
  create["type"] = "conversation.item.create";
  create["item"] = item;
  // No response is requested at this point; execute_tool_calling does that once the whole batch is
  // answered.
  co_await send_or_end(send_json(self.attr("ws"), create));
  nb::dict done;
  done["output"] = result;
  put_output(self, activity("TOOL_CALL_COMPLETE", done));
}

Task<void> execute_tool_calling(nb::object self) {
  nb::object queue = self.attr("tool_call_queue");
  for (;;) {
    nb::object batch = co_await await_py(queue.attr("get")());
    // Read again for each batch, so a map replaced on the orchestrator applies from the next batch
    // on.
    nb::object tools = self.attr("tool_dict");
    bool executed = false;
    for (nb::handle call : snapshot(batch)) {
      nb::object name = call.attr("name");
      // A name that is not in the map is taken to be a tool the server runs itself, so neither a
      // result nor an error is sent for it.
      if (!nb::cast<bool>(tools.attr("__contains__")(name))) {
        self.attr("_logger").attr("debug")(
            nb::str(("Skipping server-side tool call: " + nb::cast<std::string>(nb::repr(name))).c_str()));
        continue;
      }
      // Calls are awaited one after another, so results go out in the order of the batch and a
      // slow tool delays the ones behind it.
      co_await await_py(self.attr("_process_function_call")(call.attr("id"), name, call.attr("args")));
      executed = true;
    }
    // One request per batch. With `a` and `b` known and `c` unknown, two results go out and then
    // one request; with `c` alone nothing is sent. Asking after each result would have the model
    // answer before the other results are in.
    if (executed) co_await send_or_end(send_json(self.attr("ws"), typed("response.create")));
  }
}

// Returns bound methods, not running coroutines, so starting them is up to the caller. Without
// tools the tool loop is left out; batches that arrive all the same stay within
// kMaxWaitingBatches.
nb::list task_bodies(nb::handle self) {
  nb::list bodies;
  bodies.append(self.attr("_receive_model_output"));
  bodies.append(self.attr("_stream_output"));
  if (truthy(self.attr("tool_dict"))) bodies.append(self.attr("_execute_tool_calling"));
  return bodies;
}

// ---- the session ----

nb::object module_name(const char* name) { return refs().module.attr(name); }

// A tool named add becomes {"type": "function", "name": "add", ...}, with its `input_schema`
// passed on unchanged as "parameters".
nb::list format_tools(nb::handle, nb::object tools) {
  nb::list out;
  for (nb::handle tool : snapshot(tools)) {
    nb::dict d;
    d["type"] = "function";
    d["name"] = tool.attr("name");
    d["description"] = tool.attr("description");
    d["parameters"] = tool.attr("input_schema");
    out.append(d);
  }
  return out;
}

nb::dict build_config(nb::handle self, nb::object tools, nb::object config) {
  // The copy is shallow. Assigning top-level keys leaves the module's default alone, but nested
  // dicts are still shared with it, which is why the audio merge below builds a new dict and does
  // not update the current one.
  nb::dict result = nb::borrow<nb::dict>(PyDict_Copy(module_name("DEFAULT_XAI_SESSION_CONFIG").ptr()));
  // PyDict_Copy returns an owned reference and borrow adds a second; this drops the extra one.
  Py_DECREF(result.ptr());
  if (!config.is_none() && truthy(config)) {
    for (nb::handle key : snapshot(config.attr("keys")())) {
      nb::object value = config[key];
      // Only "audio" is merged, and only one level deep: a caller's {"output": X} keeps the
      // default "input" and replaces "output" whole. Any other key, such as "turn_detection",
      // replaces the default value entirely.
      if (equals(key, nb::str("audio")) && rt::py::is_mapping(value) && result.contains(key) &&
          rt::py::is_mapping(result[key])) {
        nb::dict merged;
        nb::object current = result[key];
        for (nb::handle k : snapshot(current.attr("keys")())) merged[k] = current[k];
        for (nb::handle k : snapshot(value.attr("keys")())) merged[k] = value[k];
        result[key] = merged;
      } else {
        result[key] = value;
      }
    }
  }
  if (!tools.is_none() && truthy(tools)) {
    if (!result.contains("tools")) result["tools"] = nb::list();
    nb::object existing = result["tools"];
    // Adding makes a new list, so a "tools" list that came in with the caller's config is not
    // extended. Its entries stay in front, and it has to be a list for the addition to work.
    result["tools"] = existing + self.attr("_format_tools")(tools);
  }
  return result;
}

void session_init(nb::handle self, nb::object model_name, nb::object api_key, nb::object tools,
                  nb::object config, nb::object retry_config) {
  refs().module.attr("BaseRealtimeSession").attr("__init__")(self, retry_config);
  nb::object logger = self.attr("_logger");
  logger.attr("info")(
      "The 'XAIRealtimeSession' class is currently in beta and may be subject to changes in the "
      "future.\nIt is intended only for quick prototyping in local environments.\nPlease avoid "
      "using it in production environments.");
  // The check for `websockets` is made when a session is constructed, before any connection is
  // tried.
  static constinit rt::py::Once check{[] { return optional_packages_check(kModule); }};
  check("websockets", nb::arg("extras") = "xai");
  nb::setattr(self, "model_name", model_name);
  nb::object key = api_key;
  // An empty key counts as not given and falls back to the environment; an empty variable is then
  // refused just like a missing one.
  if (key.is_none() || !truthy(key)) key = rt::py::lookup("os.environ.get")("XAI_API_KEY");
  if (key.is_none() || !truthy(key))
    rt::py::raise_value_error(
        "If `api_key` is not provided, the `XAI_API_KEY` environment variable must be set.");
  nb::setattr(self, "_api_key", key);
  // Built once, through `self` so that an override is honoured. converse reads the attribute at
  // each run, so a later change to `config` applies from the next connection.
  nb::setattr(self, "config", self.attr("_build_config")(tools, config));
  nb::dict tool_dict;
  // With two tools of the same name the later one is the one that runs, although both are listed
  // in the configuration.
  if (!tools.is_none())
    for (nb::handle tool : snapshot(tools)) tool_dict[tool.attr("name")] = tool;
  nb::setattr(self, "tool_dict", tool_dict);
}

// One run inside the open connection: the task group, the configuration, the
// orchestrator, until the send task ends the conversation.
Task<void> converse(nb::object self, nb::object ws, nb::object inputs, nb::object outputs,
                    nb::object state) {
  // Queues, task group and orchestrator are new for each run, so no event from an earlier
  // connection is left in them.
  nb::object input_queue = refs().queue(), output_queue = refs().queue();
  nb::object group = rt::py::lookup("asyncio.TaskGroup")();
  // Entered before the try: if entering fails, there is no group to leave.
  co_await enter_context(group);
  nb::object error;
  try {
    nb::dict update;
    update["type"] = "session.update";
    update["session"] = self.attr("config");
    // Sent before the orchestrator starts, so the configuration precedes any audio or text on the
    // wire.
    co_await send_json(ws, update);
    nb::object orchestrator = module_name("XAIRealtimeOrchestrator")(
        ws, group, input_queue, output_queue, inputs, outputs, state, self.attr("tool_dict"),
        self.attr("_logger"));
    co_await await_py(orchestrator.attr("start")());
    // After a plain return the TaskGroup would wait for its remaining tasks, such as the receive
    // loop. Leaving it with a CancelledError makes it cancel them instead.
    raise_cancelled();
  } catch (nb::python_error& e) {
    // C++ does not allow co_await inside a catch handler, so the error is kept and handed to
    // leave_context afterwards, much as `async with` passes it to `__aexit__`.
    error = rt::py::error_value(e);
  }
  co_await leave_context(std::move(group), std::move(error));
}

Task<void> connected(nb::object self, nb::object connection, nb::object inputs,
                     nb::object outputs, nb::object state) {
  // The connection is the outer context and the task group in converse the inner one, so the group
  // is left first and its tasks are done with the socket before the connection is left.
  nb::object ws = co_await enter_context(connection);
  nb::object error;
  try {
    co_await converse(self, std::move(ws), inputs, outputs, state);
  } catch (nb::python_error& e) {
    error = rt::py::error_value(e);
  }
  co_await leave_context(std::move(connection), std::move(error));
}

Task<void> session_start(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  nb::object connect = rt::py::lookup("ravu_inference._websocket.connect");
  nb::object logger = self.attr("_logger");
  std::string model = nb::cast<std::string>(nb::str(self.attr("model_name")));
  logger.attr("info")(
      nb::str(("Starting 'XAIRealtimeSession' with model: " + rt::py::quoted(model) + ".").c_str()));
  nb::dict headers;
  headers["Authorization"] = nb::str("Bearer ") + nb::str(self.attr("_api_key"));
  nb::object quote = rt::py::lookup("urllib.parse.quote");
  // The empty `safe` makes quote escape the slash as well, so a model named "a/b" gives
  // "?model=a%2Fb" and cannot alter the rest of the query.
  nb::object url = nb::str(module_name("XAI_REALTIME_BASE_URL")) + nb::str("?model=") +
                   quote(nb::str(model.c_str()), nb::arg("safe") = "");
  // Wraps the whole run, so whatever comes out of the two contexts, including the CancelledError
  // raised in converse, is judged here in one place.
  co_await ended_normally(logger, connected(self, connect(url, headers), inputs, outputs, state));
}

}  // namespace

// The order matters: `refs()` is filled step by step as the objects come to exist, the base
// classes have to be there before the builders use them, and the methods read these references
// when they run.
void init_xai_realtime_session(nb::module_& m) {
  Refs& r = refs();
  r.module = m;
  nb::module_ events = nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
  r.event = events.attr("RealtimeEvent");
  r.activity_type = events.attr("RealtimeActivityType");
  nb::object base_orchestrator =
      rt::py::lookup("ravu_inference.realtime_session._orchestrator.BaseRealtimeOrchestrator");
  r.base_orchestrator = base_orchestrator;
  // The class builder below and session_init both read BaseRealtimeSession from this module, so it
  // has to be put here first.
  rt::py::reexport(m, nb::module_::import_("ravu_inference.realtime_session.realtime_session"),
                   {"BaseRealtimeSession"});

  auto str = [](const char* s) { return nb::object(nb::str(s)); };
  // These constants are for Python users. The C++ code above spells out the same strings itself,
  // so a changed protocol name has to be changed in both places.
  m.attr("Key") = constant_class("Key", kModule, "JSON member names and fixed values of the protocol.", {
      {"ARGUMENTS", str("arguments")}, {"AUDIO", str("audio")},
      {"AUTHORIZATION", str("Authorization")}, {"BEARER", str("Bearer ")},
      {"CALL_ID", str("call_id")}, {"CONTENT", str("content")},
      {"CONVERSATION_ITEM", str("conversation.item")}, {"DELTA", str("delta")},
      {"DESCRIPTION", str("description")}, {"EVENT_ID", str("event_id")},
      {"FORMAT", str("format")}, {"FUNCTION", str("function")},
      {"FUNCTION_CALL_OUTPUT", str("function_call_output")}, {"ID", str("id")},
      {"INPUT", str("input")}, {"INPUT_AUDIO_BUFFER", str("input_audio_buffer")},
      {"INSTRUCTIONS", str("instructions")}, {"ITEM", str("item")}, {"MODEL", str("model")},
      {"NAME", str("name")}, {"OUTPUT", str("output")}, {"PARAMETERS", str("parameters")},
      {"RATE", str("rate")}, {"RESPONSE", str("response")},
      {"RESPONSE_CANCEL", str("response.cancel")}, {"RESPONSE_CREATE", str("response.create")},
      {"ROLE", str("role")}, {"SESSION", str("session")}, {"SERVER_VAD", str("server_vad")},
      {"TEXT", str("text")}, {"TOOLS", str("tools")}, {"TURN_DETECTION", str("turn_detection")},
      {"TYPE", str("type")}, {"USER", str("user")}, {"VOICE", str("voice")},
      {"XAI_API_KEY", str("XAI_API_KEY")}});
  m.attr("InputType") = constant_class("InputType", kModule, "Types of the items the client creates.", {
      {"CONVERSATION_ITEM_CREATE", str("conversation.item.create")},
      {"INPUT_AUDIO", str("input_audio")}, {"INPUT_TEXT", str("input_text")},
      {"MESSAGE", str("message")}});
  m.attr("OutputType") = constant_class("OutputType", kModule,
      "Types and fields of tool results and transcriptions.", {
      {"FUNCTION_CALL_OUTPUT", str("function_call_output")}, {"MESSAGE", str("message")},
      {"TRANSCRIPT", str("transcript")}});
  std::initializer_list<const char*> event_types = {
      "conversation.created", "conversation.item.added", "conversation.item.deleted",
      "conversation.item.input_audio_transcription.completed", "error",
      "input_audio_buffer.cleared", "input_audio_buffer.committed",
      "input_audio_buffer.speech_started", "input_audio_buffer.speech_stopped",
      "response.content_part.added", "response.content_part.done", "response.created",
      "response.done", "response.function_call_arguments.delta",
      "response.function_call_arguments.done", "response.output_audio.delta",
      "response.output_audio.done", "response.output_audio_transcript.delta",
      "response.output_audio_transcript.done", "response.output_item.added",
      "response.output_item.done", "response.text.delta", "session.created", "session.update",
      "session.updated"};
  {
    rt::py::ClassBuilder b("EventType", kModule);
    b.doc("Event type names of the protocol.");
    for (const char* value : event_types) {
      std::string name = value;
      // Shortens the member name only: CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED still holds the
      // full event type as its value.
      if (name == "conversation.item.input_audio_transcription.completed")
        name = "conversation.item.transcription.completed";
      // "response.done" becomes RESPONSE_DONE; underscores already in a name stay. The cast
      // matters because toupper is undefined for negative char values.
      for (char& c : name) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      b.attr(nb::str(name.c_str()).c_str(), nb::str(value));
    }
    m.attr("EventType") = b.build();
  }

  nb::object audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio");
  // Gives {"format": {"type": "audio/pcm", "rate": rate}}, with new dicts at each call, so the
  // input and output sides can be changed independently.
  auto format = [](nb::object rate) {
    nb::dict f, side;
    f["type"] = "audio/pcm";
    f["rate"] = rate;
    side["format"] = f;
    return side;
  };
  nb::dict config, turn, audio_config;
  config["voice"] = "eve";
  config["instructions"] = "You are a helpful assistant.";
  turn["type"] = "server_vad";
  config["turn_detection"] = turn;
  // The rates come from the shared audio constants, so a change there reaches this configuration
  // when the module is initialised.
  audio_config["input"] = format(audio.attr("InputAudioConfig").attr("SAMPLE_RATE"));
  audio_config["output"] = format(audio.attr("OutputAudioConfig").attr("SAMPLE_RATE"));
  config["audio"] = audio_config;
  // build_config reads this from the module for each new session, and session_start does the same
  // with the URL below at each start, so replacing either attribute in Python affects later use.
  m.attr("DEFAULT_XAI_SESSION_CONFIG") = config;
  rt::py::module_types(m, {{"DEFAULT_XAI_SESSION_CONFIG", "dict[str, Any]"}});
  m.attr("XAI_REALTIME_BASE_URL") = "wss://api.x.ai/v1/realtime";

  rt::py::ClassBuilder o("XAIRealtimeOrchestrator", kModule);
  o.base(base_orchestrator);
  o.doc("Manages the realtime conversation lifecycle for XAI Voice Agent API.");
  o.method("__init__", &orchestrator_init, nb::arg("self"), nb::arg("ws").none(),
           nb::arg("task_group").none(), nb::arg("input_queue").none(),
           nb::arg("output_queue").none(), nb::arg("input_streamers").none(),
           nb::arg("output_streamers").none(), nb::arg("state").none(),
           nb::arg("tool_dict").none(), nb::arg("logger").none());
  const std::string q = "XAIRealtimeOrchestrator.";
  o.method("_task_bodies", &task_bodies, nb::arg("self"));
  o.method("_send_model_input", rt::coro::async_fn(q + "_send_model_input", &send_model_input),
           nb::arg("self"), "Sends the input events to the model until a termination.");
  o.method("_receive_model_output",
           rt::coro::async_fn(q + "_receive_model_output", &receive_model_output), nb::arg("self"),
           "Hands every server event to the dispatcher until the connection ends.");
  o.method("_process_model_output",
           rt::coro::async_fn(q + "_process_model_output", &process_model_output), nb::arg("self"),
           nb::arg("event_type").none(), nb::arg("message").none(),
           "Acts on one parsed server event according to its type.");
  o.method("_process_audio_delta", &process_audio_delta, nb::arg("self"), nb::arg("message"));
  o.method("_process_transcript_delta", &process_transcript_delta, nb::arg("self"),
           nb::arg("message"));
  o.method("_process_input_transcription_completed", &process_input_transcription_completed,
           nb::arg("self"), nb::arg("message"));
  o.method("_process_function_call_done", &process_function_call_done, nb::arg("self"),
           nb::arg("message"));
  // `message` may be None for the speech and response-done methods, since they ignore it and
  // dispatch_native passes None.
  o.method("_process_speech_started",
           rt::coro::async_fn(q + "_process_speech_started", &process_speech_started),
           nb::arg("self"), nb::arg("message").none());
  o.method("_process_speech_stopped",
           rt::coro::async_fn(q + "_process_speech_stopped", &process_speech_stopped),
           nb::arg("self"), nb::arg("message").none());
  o.method("_process_response_done", &process_response_done, nb::arg("self"),
           nb::arg("message").none());
  o.method("_decode_audio", &decode_audio, nb::arg("self"), nb::arg("encoded_audio").none(),
           "Decodes base64 audio payload to bytes.");
  o.method("_execute_tool_calling",
           rt::coro::async_fn(q + "_execute_tool_calling", &execute_tool_calling), nb::arg("self"),
           "Consumes tool call queue, invokes tools, sends results back.");
  o.method("_process_function_call",
           rt::coro::async_fn(q + "_process_function_call", &process_function_call),
           nb::arg("self"), nb::arg("call_id").none(), nb::arg("name").none(),
           nb::arg("arguments").none(),
           "Processes a single function call and sends the result back.");
  // Has to follow the `o.method` calls, because it looks in the class for the loops to annotate.
  annotate_orchestrator(o, true);
  rt::py::method_types(o, "_process_model_output",
                          {{"event_type", "str"},
                           {"message", "dict[str, Any]"},
                           {"return", "None"}});
  for (const char* name : {"_process_audio_delta", "_process_transcript_delta",
                           "_process_input_transcription_completed", "_process_function_call_done",
                           "_process_speech_started", "_process_speech_stopped",
                           "_process_response_done"})
    rt::py::method_types(o, name, {{"message", "dict[str, Any]"}, {"return", "None"}});
  rt::py::method_types(o, "_decode_audio", {{"encoded_audio", "str"}, {"return", "bytes"}});
  rt::py::method_types(o, "_process_function_call",
                          {{"call_id", "str"}, {"name", "str"}, {"arguments", "str"},
                           {"return", "None"}});
  nb::object orchestrator = o.build();
  m.attr("XAIRealtimeOrchestrator") = orchestrator;
  // The reference receive_body compares against. It can be taken only from the built class, and as
  // long as a subclass keeps this method, messages take the native route.
  r.base_process = orchestrator.attr("_process_model_output");

  rt::py::ClassBuilder s("XAIRealtimeSession", kModule);
  s.base(m.attr("BaseRealtimeSession"));
  s.doc("[BETA] A realtime session for xAI voice models.");
  s.method("__init__", &session_init, nb::arg("self"), nb::arg("model_name"),
           nb::arg("api_key").none() = nb::none(), nb::arg("tools").none() = nb::none(),
           nb::arg("config").none() = nb::none(), nb::arg("retry_config").none() = nb::none());
  s.method("_start", rt::coro::async_fn("XAIRealtimeSession._start", &session_start),
           nb::arg("self"), nb::arg("input_streamers").none(), nb::arg("output_streamers").none(),
           nb::arg("state").none(), "Runs one conversation with the provider.");
  s.method("_build_config", &build_config, nb::arg("self"), nb::arg("tools").none(),
           nb::arg("config").none());
  s.method("_format_tools", &format_tools, nb::arg("self"), nb::arg("tools"));
  rt::py::method_types(s, "__init__",
                          {{"model_name", "str"},
                           {"api_key", "str | None"},
                           {"tools", "list[Tool] | None"},
                           {"config", "Mapping[str, Any] | None"},
                           {"retry_config", "RetryConfig | None"}});
  annotate_session_run(s, "_start");
  rt::py::method_types(s, "_build_config",
                          {{"tools", "list[Tool] | None"}, {"config", "Mapping[str, Any] | None"},
                           {"return", "dict[str, Any]"}});
  rt::py::method_types(s, "_format_tools",
                          {{"tools", "list[Tool]"}, {"return", "list[dict[str, Any]]"}});
  m.attr("XAIRealtimeSession") = s.build();
  // BaseRealtimeSession is reachable through this module but is not part of this list.
  rt::py::set_all(m, {"Key", "InputType", "OutputType", "EventType", "DEFAULT_XAI_SESSION_CONFIG",
                      "XAI_REALTIME_BASE_URL", "XAIRealtimeOrchestrator", "XAIRealtimeSession"});
}

}  // namespace inference::realtime_session
