// ravu_inference.realtime_session.google_realtime_session: conversations with Gemini Live
// models over our Google Gen AI client's live API. One orchestrator runs each connection;
// a go-away from the server ends it with ReconnectNeededError and the session opens a new
// connection that resumes with the stored handle.
#include <functional>
#include <set>
#include <string>

#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/realtime_support.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "inference/_providers/google_client.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Connects the live API to the session's queues. session_start loops over connections;
// start_session opens one and runs an orchestrator for it inside a task group. Input events go
// from the input queue to the connection, and server messages become output events or batches of
// tool calls, whose results return on the same connection. The resumption handle lives in the
// session state, which outlasts a connection, while queues and orchestrator are new for each.
// Errors steer the loop: a group of ReconnectNeededError alone leads to another connection, an
// internal cancellation is a normal end, and other failures reach the caller.
constexpr const char* kModule = "ravu_inference.realtime_session.google_realtime_session";
constexpr const char* kTypes = "ravu_inference._providers.google_genai_client.types";

using rt::coro::await_py;
using rt::coro::Task;

// `module` and `reconnect_needed` start empty and are filled by init_google_realtime_session, so
// code that reads them must run after it. The other members are looked up when refs() first builds
// the struct.
struct Refs {
  rt::py::Immortal module, reconnect_needed;
  rt::py::Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
  rt::py::Immortal current_task = rt::py::lookup("asyncio.current_task");
  rt::py::Immortal queue = rt::py::lookup("asyncio.Queue");
  rt::py::Immortal gather = rt::py::lookup("asyncio.gather");
  rt::py::Immortal sleep = rt::py::lookup("asyncio.sleep");
  rt::py::Immortal task_group = rt::py::lookup("asyncio.TaskGroup");
  rt::py::Immortal exception_group = rt::py::lookup("builtins.BaseExceptionGroup");
};

Refs& refs() {
  // `constinit` permits no run-time work when the library loads, so the Python lookups wait for
  // the first call of refs().
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

nb::object types(const char* name) { return branch_attr(kTypes, name); }
// Returns the factory method of RealtimeEvent, not an event: the caller still has to call it with
// the data.
nb::object event(const char* factory) {
  return branch_attr("ravu_inference.realtime_session.schema", "RealtimeEvent").attr(factory);
}
nb::object activity_type(const char* name) {
  return branch_attr("ravu_inference.realtime_session.schema", "RealtimeActivityType").attr(name);
}
// An absent attribute and one set to None look the same to callers, so optional parts of a server
// message need no separate check.
nb::object field(nb::handle obj, const char* name) { return nb::getattr(obj, name, nb::none()); }
// Calls Python's `dict` on the mapping, which gives a new shallow copy: adding or replacing keys
// leaves the source alone, but nested values are shared. The call returns a new reference, hence
// `steal`.
nb::dict as_dict(nb::handle mapping) {
  PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}
// Tests identity with Python's True. None, a missing field and even a truthy value such as 1 count
// as false.
bool is_true(nb::handle v) { return v.ptr() == Py_True; }
// `put_nowait` does not suspend, so plain functions can emit events too. It raises on a full
// queue, which cannot happen with the queue start_session creates, as that one has no size limit.
void put(nb::handle self, nb::handle ev) { self.attr("output_queue").attr("put_nowait")(ev); }

// --- the orchestrator ---------------------------------------------------------------------

void orchestrator_init(nb::handle self, nb::object session, nb::object task_group,
                       nb::object input_queue, nb::object output_queue, nb::object input_streamers,
                       nb::object output_streamers, nb::object state, nb::object tool_dict,
                       nb::object logger) {
  // The base initializer receives everything except `tool_dict`, which only this class uses. It
  // runs first, so the attributes set below win over any of the same name set there.
  nb::object base = branch_attr("ravu_inference.realtime_session._orchestrator", "BaseRealtimeOrchestrator");
  base.attr("__init__")(self, session, task_group, input_queue, output_queue, input_streamers,
                        output_streamers, state, logger);
  nb::setattr(self, "session", session);
  nb::setattr(self, "tool_dict", tool_dict);
  nb::setattr(self, "tool_call_queue", refs().queue());
  // Becomes true once the connection delivers server content or a tool call. session_start reads
  // it after the connection ends, to tell a useful connection from one that closed before doing
  // anything.
  nb::setattr(self, "carried_content", nb::bool_(false));
}

// One send to the live connection; a normal close met while sending ends the run as
// the receive side's close does.
Task<void> send_one(nb::object sending) { co_await await_py(std::move(sending)); }

// Takes one event at a time and waits for its send before fetching the next, so input reaches the
// connection in queue order. Events of a kind other than text, audio or image are dropped without
// an error. The loop has no exit of its own: it ends when `_next_input` or a send raises.
Task<void> send_model_input(nb::object self) {
  nb::object blob = types("Blob");
  nb::object data_types = branch_attr("ravu_inference.realtime_session.schema", "RealtimeDataType");
  nb::object text = data_types.attr("TEXT"), audio = data_types.attr("AUDIO"), image = data_types.attr("IMAGE");
  for (;;) {
    nb::object ev = co_await await_py(self.attr("_next_input")());
    nb::object kind = ev.attr("data_type");
    nb::object session = self.attr("session");
    nb::object meta = ev.attr("metadata");
    // Metadata may be None as a whole or lack the key; both leave `mime` as None, and the default
    // for the kind is chosen below.
    nb::object mime = meta.is_none() ? nb::none() : meta.attr("get")("mime_type");
    if (equals(kind, text)) {
      co_await send_or_end(send_one(session.attr("send_realtime_input")(nb::arg("text") = ev.attr("data"))));
    } else if (equals(kind, audio) || equals(kind, image)) {
      bool is_audio = equals(kind, audio);
      // An audio event without a type is sent as "audio/pcm" and an image as "image/jpeg"; a type
      // given in the metadata is kept.
      if (mime.is_none()) mime = nb::str(is_audio ? "audio/pcm" : "image/jpeg");
      nb::object b = blob(nb::arg("data") = ev.attr("data"), nb::arg("mime_type") = mime);
      // Camera images go out under the `video` argument, one blob per event.
      nb::object sending = is_audio ? session.attr("send_realtime_input")(nb::arg("audio") = b)
                                    : session.attr("send_realtime_input")(nb::arg("video") = b);
      co_await send_or_end(send_one(std::move(sending)));
    }
  }
}

// Emits one output event per part that carries bytes, in the order of the parts. A missing turn,
// an empty part list, a part without inline data and data that is not `bytes` are all passed over
// quietly.
void process_audio_output(nb::handle self, nb::handle data) {
  nb::object turn = field(data, "model_turn");
  if (!truthy(turn)) return;
  nb::object parts = field(turn, "parts");
  if (!truthy(parts)) return;
  nb::object output_audio = event("output_audio");
  for (nb::handle part : parts) {
    nb::object inline_data = field(part, "inline_data");
    if (!truthy(inline_data)) continue;
    nb::object bytes = field(inline_data, "data");
    if (PyBytes_Check(bytes.ptr())) put(self, output_audio(bytes));
  }
}

// With a role the event's metadata is {"role": role}; with None it stays an empty dict, so readers
// must allow for the key being absent.
void emit_turn_complete(nb::handle self, nb::handle role) {
  nb::dict meta;
  if (!role.is_none()) meta["role"] = role;
  put(self, event("activity")(activity_type("TEXT_COMPLETE"), meta));
}

nb::object role(const char* name) { return branch_attr("ravu_inference.schema", "MessageRole").attr(name); }

// Handles the user's transcription before the model's. For each, the text event is queued before
// the completion event, so a consumer has the last piece of text when it learns that the text is
// complete.
void process_text_output(nb::handle self, nb::handle data) {
  for (auto [name, factory, who] : {std::tuple{"input_transcription", "input_text", "USER"},
                                    std::tuple{"output_transcription", "output_text", "ASSISTANT"}}) {
    nb::object t = field(data, name);
    if (!truthy(t)) continue;
    nb::object text = field(t, "text");
    if (truthy(text)) put(self, event(factory)(text));
    // Checked apart from the text, so a final message with `finished` set and no text still
    // completes the turn. The call goes through the Python attribute, which lets a subclass
    // override it.
    if (is_true(field(t, "finished"))) self.attr("_emit_turn_complete")(role(who));
  }
}

// The three flags are independent: a message with both `generation_complete` and `turn_complete`
// set emits two TEXT_COMPLETE events, the first with the ASSISTANT role and the second without a
// role.
Task<void> process_activity_output(nb::object self, nb::object data) {
  if (is_true(field(data, "interrupted"))) {
    // The state is updated before the event is queued, so whoever receives INTERRUPTION from the
    // queue finds the interruption already recorded.
    co_await await_py(self.attr("state").attr("set_interruption")(true));
    put(self, event("activity")(activity_type("INTERRUPTION")));
  }
  if (is_true(field(data, "generation_complete"))) self.attr("_emit_turn_complete")(role("ASSISTANT"));
  if (is_true(field(data, "turn_complete"))) self.attr("_emit_turn_complete")();
}

// Turns the calls of one server message into one batch. Calls without an id or a name are left
// out, and missing arguments become an empty dict. The batch is queued even when nothing remains;
// execute_tool_calling skips empty ones.
void process_tool_call(nb::handle self, nb::handle tool_call) {
  nb::object calls = field(tool_call, "function_calls");
  nb::list batch;
  nb::object make = branch_attr("ravu_inference.schema", "ToolCall");
  if (truthy(calls))
    for (nb::handle call : calls) {
      nb::object id = field(call, "id"), name = field(call, "name"), args = field(call, "args");
      if (!truthy(id) || !truthy(name)) continue;
      batch.append(make(nb::arg("id") = id, nb::arg("name") = name,
                        nb::arg("args") = truthy(args) ? args : nb::dict()));
    }
  self.attr("tool_call_queue").attr("put_nowait")(batch);
}

// Stores the handle before looking at the go-away, so a message that carries both still leaves the
// newest handle for the next connection.
Task<void> process_session_resumption(nb::object self, nb::object response) {
  nb::object update = field(response, "session_resumption_update");
  // A handle is stored only when the update is marked resumable and the handle is not empty;
  // otherwise the earlier one stays in the state.
  if (truthy(update) && truthy(field(update, "resumable")) && truthy(field(update, "new_handle")))
    co_await await_py(self.attr("state").attr("set_session_handler")(field(update, "new_handle")));
  nb::object go_away = field(response, "go_away");
  if (truthy(go_away)) {
    std::string left = rt::py::str(field(go_away, "time_left"));
    self.attr("_logger").attr("info")(
        nb::str(("Connection closing in " + left + ". Restarting the session...").c_str()));
    // Raised inside the connection's task group, the error reaches session_start wrapped in an
    // exception group, where can_reconnect looks for it.
    PyErr_SetNone(refs().reconnect_needed.ptr());
    throw nb::python_error();
  }
}

// The server's messages, turn after turn, until the connection closes normally.
Task<void> receive_messages(nb::object self) {
  for (;;) {
    // One `receive()` stream covers one turn of the model, so a stream that ends after at least
    // one message is normal and the outer loop opens the next one.
    nb::object stream = rt::coro::aiter(self.attr("session").attr("receive")());
    size_t count = 0;
    for (;;) {
      nb::object message;
      bool closed = false;
      try {
        message = co_await rt::coro::anext(stream);
      } catch (nb::python_error& e) {
        // Only a normal close ends the function quietly; another error leaves it and fails the
        // task.
        if (!closed_normally(e.value())) throw;
        closed = true;
      }
      if (closed) co_return;
      // An invalid object, as opposed to Python's None, is how `anext` reports the end of the
      // stream.
      if (!message.is_valid()) break;
      ++count;
      nb::object data = field(message, "server_content");
      if (truthy(data)) {
        nb::setattr(self, "carried_content", nb::bool_(true));
        // Audio and text are queued before the activity flags are handled, so completion and
        // interruption events follow the content that came in the same message.
        self.attr("_process_audio_output")(data);
        self.attr("_process_text_output")(data);
        co_await await_py(self.attr("_process_activity_output")(data));
      }
      nb::object tool_call = field(message, "tool_call");
      if (truthy(tool_call)) {
        nb::setattr(self, "carried_content", nb::bool_(true));
        self.attr("_process_tool_call")(tool_call);
      }
      // Runs last because it may raise on a go-away: content and tool calls in the same message
      // have then already been queued.
      co_await await_py(self.attr("_process_session_resumption")(message));
    }
    // A stream that ends at once would be reopened in a busy loop.
    if (count == 0) throw std::runtime_error("The live session's message stream ended without a message.");
  }
}

// What was received is then handed over, and the conversation ends, as after a quit.
Task<void> receive_model_output(nb::object self) {
  co_await receive_then_terminate(self, receive_messages(self));
}

// Runs one tool and always produces a response unless it is cancelled: a failure becomes {"error":
// text} instead of an exception. This matters because the calls of a batch are gathered, and one
// that raised would cost the others their response. TOOL_CALL is emitted before the run and
// TOOL_CALL_COMPLETE after it, for failures too.
Task<nb::object> invoke_tool(nb::object self, nb::object call) {
  nb::object response_type = types("FunctionResponse");
  nb::object interrupt = types("FunctionResponseScheduling").attr("INTERRUPT");
  put(self, event("activity")(activity_type("TOOL_CALL"), call.attr("model_dump")()));
  nb::dict result;
  nb::object name = call.attr("name");
  std::string error;
  bool failed = false;
  try {
    nb::object tools = self.attr("tool_dict");
    if (!nb::cast<bool>(tools.attr("__contains__")(name))) {
      failed = true;
      // The error text is the quoted name, for example 'foo' with its quotes, which is also what
      // Python's KeyError shows for a missing key.
      error = rt::py::repr(name);
    } else {
      nb::object args = call.attr("args");
      nb::object invoking = tools[name].attr("invoke")(**as_dict(args));
      nb::object output = co_await await_py(std::move(invoking));
      // A value the tool response cannot carry (NaN included) becomes the call's error.
      nb::dict probe, response;
      probe["output"] = output;
      response["response"] = probe;
      // The returned JSON is ignored; the call is here to raise if the output cannot be encoded.
      // `result` is filled only afterwards, so an output that fails this test is never sent.
      providers::google::record_json("FunctionResponse", response);
      result["output"] = output;
    }
  } catch (nb::python_error& e) {
    // Cancellation must pass through, or the task group could not stop a running tool. The same
    // holds for other exceptions outside Python's Exception, such as KeyboardInterrupt.
    if (e.matches(*refs().cancelled) || !e.matches(PyExc_Exception)) throw;
    failed = true;
    error = rt::py::str(rt::py::error_value(e));
  } catch (std::exception& e) {
    failed = true;
    error = e.what();
  }
  if (failed) result = nb::dict(), result["error"] = nb::str(error.c_str());
  nb::dict meta;
  meta["result"] = result;
  put(self, event("activity")(activity_type("TOOL_CALL_COMPLETE"), meta));
  // The id and name of the call are repeated in the response so that the model can match it to its
  // request. The scheduling value goes with the NON_BLOCKING behavior that format_tool declares.
  co_return response_type(nb::arg("id") = call.attr("id"), nb::arg("name") = name,
                          nb::arg("response") = result, nb::arg("scheduling") = interrupt);
}

// Batches are handled strictly one after another: the next is taken only when the response to the
// current one has been sent. Calls within a batch run concurrently.
Task<void> execute_tool_calling(nb::object self) {
  for (;;) {
    nb::object batch = co_await await_py(self.attr("tool_call_queue").attr("get")());
    if (nb::len(batch) == 0) continue;
    nb::list calls;
    for (nb::handle call : batch) calls.append(self.attr("_invoke_tool")(call));
    nb::object gathering = refs().gather(*calls);
    // `gather` returns the results in the order of its arguments, whichever tool finishes first,
    // so the responses keep the order of the calls.
    nb::object results = co_await await_py(std::move(gathering));
    nb::object sending = self.attr("session").attr("send_tool_response")(
        nb::arg("function_responses") = nb::list(results));
    co_await send_or_end(send_one(std::move(sending)));
  }
}

// --- the session --------------------------------------------------------------------------

// `$ref` pointers into the schema itself ("#/..."), resolved on a copy; a remote or
// unknown reference, or a cycle, is refused.
nb::object resolve(nb::handle node, nb::handle root, std::set<std::string>& active, const std::string& tool) {
  if (rt::py::is_mapping(node)) {
    nb::object ref = node.attr("get")("$ref");
    if (!ref.is_none()) {
      std::string pointer = rt::py::str(ref);
      if (pointer.rfind("#", 0) != 0)
        rt::py::raise_value_error("Tool '" + tool + "' has a reference outside its schema: " + rt::py::quoted(pointer) + ".");
      // Meeting a pointer that is still being expanded would recurse without end. For example, a
      // definition Node with a child that refers to "#/$defs/Node" is refused at the second
      // meeting.
      if (active.count(pointer))
        rt::py::raise_value_error("Tool '" + tool + "' has a cyclic reference: " + rt::py::quoted(pointer) + ".");
      nb::object target = nb::borrow(root);
      size_t at = 1;
      // Each round consumes one "/" and the token after it. For "#/$defs/A", `at` is 1 and `end`
      // is 7, giving "$defs"; then `at` is 7 and no slash follows, giving "A", and `at` becomes
      // the size, which ends the loop.
      while (at < pointer.size()) {
        if (pointer[at] != '/') break;
        size_t end = pointer.find('/', at + 1);
        std::string_view raw = std::string_view(pointer).substr(
            at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // JSON pointer escapes: "~1" is "/", "~0" is "~".
        std::string token;
        // A single pass decodes each escape once: "a~1b" becomes "a/b", and "~01" becomes "~1",
        // not "/". A "~" before another character is kept as it is.
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
            token.push_back(raw[i + 1] == '1' ? '/' : '~');
            ++i;
          } else {
            token.push_back(raw[i]);
          }
        }
        nb::object next;
        // A token is a key in a mapping and an index in a list, where it must be all digits and
        // below the length. In other cases `next` stays invalid, and so does a step into a plain
        // value; the check below turns that, or a None from `get`, into the error.
        if (rt::py::is_mapping(target)) next = target.attr("get")(token);
        else if (PyList_Check(target.ptr()) && !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(token) < nb::len(target)) next = target[nb::int_(std::stoul(token))];
        if (!next.is_valid() || next.is_none())
          rt::py::raise_value_error("Tool '" + tool + "' has an unresolvable reference: " + rt::py::quoted(pointer) + ".");
        target = next;
        at = end == std::string::npos ? pointer.size() : end;
      }
      active.insert(pointer);
      nb::object out = resolve(target, root, active, tool);
      // Removed once expanded, so only nesting counts as a cycle: two properties may both refer to
      // "#/$defs/A", and each gets its own expansion.
      active.erase(pointer);
      return out;
    }
    nb::dict out;
    for (nb::handle item : node.attr("items")()) out[item[0]] = resolve(item[1], root, active, tool);
    return out;
  }
  if (PyList_Check(node.ptr())) {
    nb::list out;
    for (nb::handle item : node) out.append(resolve(item, root, active, tool));
    return out;
  }
  // Strings, numbers, booleans and None are returned as the same objects, without a copy.
  return nb::borrow(node);
}

// Declares a tool to the model with its input schema free of references. An error from resolve
// leaves here with the tool's name in its text.
nb::object format_tool(nb::handle, nb::handle tool) {
  std::string name = rt::py::str(tool.attr("name"));
  nb::object schema = tool.attr("input_schema");
  std::set<std::string> active;
  // The whole schema is resolved, `$defs` included, so a cyclic or unknown reference in a
  // definition is refused even if no parameter uses it.
  nb::object resolved = resolve(schema, schema, active, name);
  nb::dict parameters;
  if (rt::py::is_mapping(resolved))
    for (nb::handle item : resolved.attr("items")())
      if (!equals(item[0], nb::str("$defs"))) parameters[item[0]] = item[1];
  return types("FunctionDeclaration")(nb::arg("name") = tool.attr("name"),
                                      nb::arg("description") = tool.attr("description"),
                                      nb::arg("parameters") = parameters,
                                      nb::arg("behavior") = types("Behavior").attr("NON_BLOCKING"));
}

// Layers three sources, later ones winning: the module defaults, the caller's config, then the
// tools. Keys are replaced whole, not merged: {"response_modalities": ["TEXT"]} replaces the
// default list, while the two transcription entries remain.
nb::object build_config(nb::handle self, nb::handle tools, nb::handle config) {
  nb::dict out;
  for (nb::handle item : refs().module.attr("DEFAULT_LIVE_CONNECT_CONFIG").attr("items")())
    out[item[0]] = rt::py::lookup("copy.deepcopy")(item[1]);
  if (!config.is_none()) {
    if (!rt::py::is_mapping(config)) rt::py::raise_type_error("config must be a mapping");
    for (nb::handle item : config.attr("items")()) out[item[0]] = item[1];
  }
  if (truthy(tools)) {
    nb::list declarations;
    for (nb::handle tool : tools) declarations.append(self.attr("_format_tool")(tool));
    nb::list list;
    list.append(types("Tool")(nb::arg("function_declarations") = declarations));
    // Replaces a "tools" entry from the caller's config. When no tools are passed, that entry is
    // kept.
    out["tools"] = list;
  }
  return out;
}

void session_init(nb::handle self, nb::object model_name, nb::object api_key, nb::object credentials_path,
                  nb::object credentials_info, nb::object project_id, nb::object location,
                  nb::object tools, nb::object config, nb::object retry_config) {
  branch_attr("ravu_inference.realtime_session.realtime_session", "BaseRealtimeSession")
      .attr("__init__")(self, retry_config);
  self.attr("_logger").attr("info")(
      "The 'GoogleRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  nb::setattr(self, "model_name", model_name);
  nb::setattr(self, "client_params", nb::dict());
  // A bad config or tool schema therefore fails when the session is constructed, before a
  // connection is tried.
  nb::setattr(self, "config", self.attr("_build_config")(tools, config));
  nb::dict tool_dict;
  if (truthy(tools))
    for (nb::handle tool : tools) tool_dict[tool.attr("name")] = tool;
  nb::setattr(self, "tool_dict", tool_dict);
  nb::object params = rt::py::lookup("ravu_inference.utils.google.build_google_auth_params")(
      api_key, credentials_path, credentials_info, project_id, location);
  if (truthy(params)) self.attr("client_params").attr("update")(params);
}

// True only if each direct member of the group is a ReconnectNeededError. One other error beside
// it, or a nested group, makes the session raise instead of reconnecting.
bool can_reconnect(nb::handle, nb::handle group) {
  for (nb::handle e : group.attr("exceptions"))
    if (!PyObject_IsInstance(e.ptr(), refs().reconnect_needed.ptr())) return false;
  return true;
}

Task<void> start_session(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  nb::object client = rt::py::lookup("ravu_inference._providers.google_genai_client.Client")(
      **as_dict(self.attr("client_params")));
  // Cleared before anything can fail, so that session_start does not read `carried_content` from
  // the previous connection's orchestrator when this attempt ends before creating its own.
  nb::setattr(self, "_orchestrator", nb::none());
  // New queues for each connection: events still waiting in the old ones are not carried over.
  nb::object input_queue = refs().queue(), output_queue = refs().queue();
  nb::object handle = co_await await_py(state.attr("get_session_handler")());
  // Works on a copy because the handle is added below. Written into `self.config`, the key would
  // trip the duplicate check on the next connection.
  nb::dict fields = as_dict(self.attr("config"));
  if (fields.contains("session_resumption"))
    rt::py::raise_repeated_keyword("LiveConnectConfig", nb::str("session_resumption"));
  fields["session_resumption"] = types("SessionResumptionConfig")(nb::arg("handle") = handle);
  nb::object config = types("LiveConnectConfig")(**fields);
  nb::object connecting = client.attr("aio").attr("live").attr("connect")(
      nb::arg("model") = self.attr("model_name"), nb::arg("config") = config);
  // The two lambdas capture by reference and are passed with `std::ref`, so they and the locals
  // must outlive the coroutines they start. They do, because this frame stays suspended in the
  // `co_await` until both are finished.
  auto connection = [&](nb::object session) -> Task<void> {
    auto group_body = [&](nb::object tg) -> Task<void> {
      nb::object orchestrator = refs().module.attr("GoogleRealtimeOrchestrator")(
          session, tg, input_queue, output_queue, inputs, outputs, state, self.attr("tool_dict"),
          self.attr("_logger"));
      nb::setattr(self, "_orchestrator", orchestrator);
      co_await await_py(orchestrator.attr("start")());
      // Leaving the body with a cancellation makes the task group cancel its remaining tasks. If
      // none of them failed, the cancellation itself comes out, which session_start reads as the
      // end of the conversation; otherwise an exception group comes out.
      raise_cancelled();
    };
    nb::object group = refs().task_group();
    // The group is nested in the connection, so its tasks have ended before the connection is
    // closed.
    co_await within(std::move(group), std::ref(group_body));
  };
  co_await within(std::move(connecting), std::ref(connection));
}

// Runs connections until one ends for a reason other than a go-away. Each result of
// `_start_session` is sorted by type: an exception group may lead to another round, a cancellation
// may be a normal end, and the rest is raised again.
Task<void> session_start(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  try {
    // Looked up only to find out early whether the package is there; an ImportError is replaced by
    // one with the install hint, and other errors pass unchanged.
    rt::py::lookup("websockets.asyncio.client.connect");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    PyErr_SetString(PyExc_ImportError,
                    "The `websockets` package is required for 'GoogleRealtimeSession'; install the "
                    "extra with `pip install ravu-inference[google]`.");
    throw nb::python_error();
  }
  nb::object logger = self.attr("_logger");
  logger.attr("info")(nb::str(("Starting 'GoogleRealtimeSession' with model: " +
                               rt::py::repr(self.attr("model_name")) + ".").c_str()));
  // Counts go-aways in a row from connections that carried no content. A connection that did carry
  // content resets it.
  long quick = 0;
  for (;;) {
    // The error is taken out of the handler because C++ allows no `co_await` inside a catch block,
    // and the wait before a retry needs one.
    nb::object failure;
    try {
      co_await await_py(self.attr("_start_session")(inputs, outputs, state));
    } catch (nb::python_error& e) {
      failure = rt::py::error_value(e);
    }
    if (failure.is_valid() && PyObject_IsInstance(failure.ptr(), refs().exception_group.ptr())) {
      if (!nb::cast<bool>(self.attr("_can_reconnect")(failure))) raise_instance(failure);
      nb::object last = nb::getattr(self, "_orchestrator", nb::none());
      // A connection that did useful work is followed by the next without delay.
      if (!last.is_none() && truthy(last.attr("carried_content"))) {
        quick = 0;
        continue;
      }
      // Limit and delay are read from the module each time, so values changed at run time take
      // effect.
      long limit = nb::cast<long>(refs().module.attr("GOOGLE_LIVE_RECONNECT_LIMIT"));
      if (++quick > limit) raise_instance(failure);
      double delay = nb::cast<double>(refs().module.attr("GOOGLE_LIVE_RECONNECT_DELAY"));
      // Doubles from the second attempt on: with the defaults the waits are 0.5, 1, 2, 4 and 8 s,
      // and the sixth quick go-away in a row raises.
      for (long i = 1; i < quick; ++i) delay *= 2;
      co_await await_py(refs().sleep(delay));
      continue;
    }
    if (failure.is_valid() && PyObject_IsInstance(failure.ptr(), refs().cancelled.ptr())) {
      // A count above zero means that someone asked for this task to be cancelled, and the
      // cancellation must then reach them. At zero it came from inside start_session and marks a
      // normal end.
      if (nb::cast<long>(refs().current_task().attr("cancelling")()) > 0) raise_instance(failure);
      logger.attr("info")("Conversation ended successfully.");
      co_return;
    }
    if (failure.is_valid()) raise_instance(failure);
    co_return;
  }
}

}  // namespace

void init_google_realtime_session(nb::module_& m) {
  Refs& r = refs();
  // Filled before the classes are built, since their methods read the constants and the
  // orchestrator class through this module.
  r.module = m;
  nb::object error = nb::borrow(PyErr_NewException((std::string(kModule) + ".ReconnectNeededError").c_str(),
                                                   PyExc_Exception, nullptr));
  error.attr("__doc__") = "The connection closes soon; the session resumes on a new one.";
  m.attr("ReconnectNeededError") = error;
  r.reconnect_needed = error;

  rt::py::ClassBuilder key("Key", kModule);
  key.doc("Keys of the session's events and tool results.");
  for (auto [n, v] : {std::pair{"ERROR", "error"}, {"MIME_TYPE", "mime_type"}, {"OUTPUT", "output"},
                      {"RESULT", "result"}, {"ROLE", "role"}})
    key.attr(n, nb::str(v));
  m.attr("Key") = key.build();

  nb::dict defaults;
  nb::list modalities;
  modalities.append("AUDIO");
  defaults["response_modalities"] = modalities;
  defaults["input_audio_transcription"] = nb::dict();
  defaults["output_audio_transcription"] = nb::dict();
  // The proxy blocks assignment to the top-level keys only; the list and dicts inside stay
  // mutable, which is why build_config copies them deeply.
  m.attr("DEFAULT_LIVE_CONNECT_CONFIG") = rt::py::lookup("types.MappingProxyType")(defaults);
  m.attr("GOOGLE_LIVE_RECONNECT_LIMIT") = 5;
  m.attr("GOOGLE_LIVE_RECONNECT_DELAY") = 0.5;
  rt::py::module_types(m, {{"DEFAULT_LIVE_CONNECT_CONFIG", "Mapping[str, Any]"}});

  // The C++ code calls these methods by their Python names through `self`, so a name registered
  // here must match the strings used above. This also lets a subclass replace a single step.
  // `_next_input` and `start` are not registered here and come from the base class.
  rt::py::ClassBuilder o("GoogleRealtimeOrchestrator", kModule);
  o.base(branch_attr("ravu_inference.realtime_session._orchestrator", "BaseRealtimeOrchestrator"));
  o.doc("Runs one Gemini Live connection: input to the model, its output to the streamers, its tool calls.");
  o.method("__init__", &orchestrator_init, nb::arg("self"), nb::arg("session").none(),
           nb::arg("task_group").none(), nb::arg("input_queue").none(), nb::arg("output_queue").none(),
           nb::arg("input_streamers").none(), nb::arg("output_streamers").none(), nb::arg("state").none(),
           nb::arg("tool_dict").none(), nb::arg("logger").none());
  o.method("_send_model_input", rt::coro::async_fn(o.qualname("_send_model_input"), &send_model_input),
           nb::arg("self"), "Sends typed text, audio and images to the model until a termination.");
  o.method("_receive_model_output",
           rt::coro::async_fn(o.qualname("_receive_model_output"), &receive_model_output), nb::arg("self"),
           "Reads the server's messages and dispatches each to the handlers.");
  o.method("_execute_tool_calling",
           rt::coro::async_fn(o.qualname("_execute_tool_calling"), &execute_tool_calling), nb::arg("self"),
           "Runs each batch of tool calls at once and sends one tool response per batch.");
  o.method("_process_audio_output", &process_audio_output, nb::arg("self"), nb::arg("data"));
  o.method("_process_text_output", &process_text_output, nb::arg("self"), nb::arg("data"));
  o.method("_process_activity_output",
           rt::coro::async_fn(o.qualname("_process_activity_output"), &process_activity_output),
           nb::arg("self"), nb::arg("data"));
  // The default of None serves the call for `turn_complete`, which passes no role.
  o.method("_emit_turn_complete", &emit_turn_complete, nb::arg("self"), nb::arg("role").none() = nb::none());
  o.method("_process_tool_call", &process_tool_call, nb::arg("self"), nb::arg("tool_call"));
  o.method("_process_session_resumption",
           rt::coro::async_fn(o.qualname("_process_session_resumption"), &process_session_resumption),
           nb::arg("self"), nb::arg("response"));
  o.method("_invoke_tool", rt::coro::async_fn(o.qualname("_invoke_tool"), &invoke_tool), nb::arg("self"),
           nb::arg("tool_call"));
  annotate_orchestrator(o, true);
  rt::py::method_types(o, "_emit_turn_complete", {{"role", "MessageRole | None"}});
  m.attr("GoogleRealtimeOrchestrator") = o.build();

  rt::py::ClassBuilder s("GoogleRealtimeSession", kModule);
  s.base(branch_attr("ravu_inference.realtime_session.realtime_session", "BaseRealtimeSession"));
  s.doc("[BETA] A realtime session with a Gemini Live model.");
  s.method("__init__", &session_init, nb::arg("self"), nb::arg("model_name"),
           nb::arg("api_key").none() = nb::none(), nb::arg("credentials_path").none() = nb::none(),
           nb::arg("credentials_info").none() = nb::none(), nb::arg("project_id").none() = nb::none(),
           nb::arg("location") = "us-central1", nb::arg("tools").none() = nb::none(),
           nb::arg("config").none() = nb::none(), nb::arg("retry_config").none() = nb::none());
  // session_start reaches the two methods below, `_start_session` and `_can_reconnect`, through
  // `self`, so overrides of either apply to the reconnect loop.
  s.method("_start", rt::coro::async_fn(s.qualname("_start"), &session_start), nb::arg("self"),
           nb::arg("input_streamers").none(), nb::arg("output_streamers").none(), nb::arg("state").none(),
           "Runs connections until the conversation ends, resuming after a go-away.");
  s.method("_start_session", rt::coro::async_fn(s.qualname("_start_session"), &start_session),
           nb::arg("self"), nb::arg("input_streamers").none(), nb::arg("output_streamers").none(),
           nb::arg("state").none(), "Runs one connection; always ends by raising.");
  s.method("_can_reconnect", &can_reconnect, nb::arg("self"), nb::arg("exception_group"));
  s.method("_build_config", &build_config, nb::arg("self"), nb::arg("tools").none(), nb::arg("config").none());
  s.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  rt::py::method_types(s, "__init__",
                          {{"model_name", "str"},
                           {"api_key", "str | None"},
                           {"credentials_path", "str | None"},
                           {"credentials_info", "Mapping[str, Any] | None"},
                           {"project_id", "str | None"},
                           {"location", "str"},
                           {"tools", "list[Tool] | None"},
                           {"config", "Mapping[str, Any] | None"},
                           {"retry_config", "RetryConfig | None"}});
  annotate_session_run(s, "_start");
  annotate_session_run(s, "_start_session");
  rt::py::method_types(s, "_can_reconnect",
                          {{"exception_group", "BaseExceptionGroup[BaseException]"}});
  rt::py::method_types(s, "_build_config",
                          {{"tools", "list[Tool] | None"}, {"config", "Mapping[str, Any] | None"},
                           {"return", "dict[str, Any]"}});
  m.attr("GoogleRealtimeSession") = s.build();
  rt::py::set_all(m, {"DEFAULT_LIVE_CONNECT_CONFIG", "GoogleRealtimeOrchestrator", "GoogleRealtimeSession",
                      "Key", "ReconnectNeededError"});
}

}  // namespace inference::realtime_session
