// BaseLMInvoker: the road of every model call. `invoke` holds the capture scope, the
// trace context, input processing and the tool-call loop; `_invoke_with_span` one
// client span around the retried call; `_invoke_single` one attempt.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "inference/attempts.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/provider.h"
#include "inference/output_transformer/output_transformer_chain.h"
#include "rt/coro/task.h"

namespace inference::lm_invoker {
namespace {

using invoker::exc_type;
using invoker::exit_scope;
using invoker::monotonic;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::Immortal;

// Attribute names turned into interned strings once and reused by each call. The pipeline reaches
// its own steps through these names on `self`, not by direct C++ calls, so a Python subclass that
// overrides a step such as `_prepare_messages` takes effect.
struct Names {
  nb::handle response_schema = interned("response_schema");
  nb::handle has_native_tool = interned("_has_native_tool");
  nb::handle get_system_message = interned("_get_system_message");
  nb::handle process_input = interned("_process_input");
  nb::handle invoke_with_span = interned("_invoke_with_span");
  nb::handle invoke_single = interned("_invoke_single");
  nb::handle build_invoke_span = interned("_build_invoke_span");
  nb::handle get_otel_provider_name = interned("_get_otel_provider_name");
  nb::handle prepare_messages = interned("_prepare_messages");
  nb::handle format_messages = interned("_format_messages");
  nb::handle invoke = interned("_invoke");
  nb::handle build_tool_call_message = interned("_build_tool_call_message");
  nb::handle invoke_tool = interned("_invoke_tool");
  nb::handle span_setter = interned("_span_setter");
  nb::handle tools = interned("tools");
  nb::handle native_tools = interned("native_tools");
  nb::handle retry_config = interned("retry_config");
  nb::handle output_transformers = interned("output_transformers");
  nb::handle tool_dict = interned("_tool_dict");
  nb::handle model_id = interned("_model_id");
  nb::handle trace_attributes = interned("trace_attributes");
  nb::handle tool_calls = interned("tool_calls");
  nb::handle token_usage = interned("token_usage");
  nb::handle metadata = interned("metadata");
  nb::handle duration = interned("duration");
  nb::handle outputs = interned("outputs");
  nb::handle type = interned("type");
  nb::handle output = interned("output");
  nb::handle name = interned("name");
  nb::handle args = interned("args");
  nb::handle id = interned("id");
  nb::handle enter = interned("__enter__");
  nb::handle emit = interned("emit");
  nb::handle record_first_chunk = interned("record_first_chunk");
  nb::handle start_request = interned("start_request");
  nb::handle from_configs = interned("from_configs");
  nb::handle transform = interned("transform");
  nb::handle flush = interned("flush");
  nb::handle set_attribute = interned("set_attribute");
  nb::handle set_system_instructions = interned("set_system_instructions");
  nb::handle set_tool_definitions = interned("set_tool_definitions");
  nb::handle set_input_content = interned("set_input_content");
  nb::handle set_output_content = interned("set_output_content");
  nb::handle set_usage = interned("set_usage");
  nb::handle set_response_metadata = interned("set_response_metadata");
};
// Built on the first call and not at load time, since the strings need a running interpreter.
const Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] { return Names{}; }};
  return *n;
}

nb::object span_attribute(const char* name) {
  return rt::py::lookup("ravu_inference.observability.tracing.SpanAttribute").attr(name);
}

// Python objects the pipeline needs, all looked up together at first use. A single name that
// cannot be found makes that first use fail.
struct Types {
  Immortal capture_content = rt::py::lookup("ravu_core.capture_content");
  Immortal parallel_gather = rt::py::lookup("ravu_core.parallel_gather");
  Immortal trace_context = rt::py::lookup("ravu_inference.observability.LMTraceContext");
  Immortal trace_config = rt::py::lookup("ravu_inference.observability.get_lm_trace_content_config");
  Immortal stream_trace = rt::py::lookup("ravu_inference.observability.LMStreamTraceState");
  Immortal validate_trace_attributes = rt::py::lookup("ravu_inference.utils.validate_trace_attributes");
  Immortal image_generation =
      nb::object(rt::py::lookup("ravu_inference.schema.NativeToolType").attr("IMAGE_GENERATION"));
  Immortal message = rt::py::lookup("ravu_inference.schema.Message");
  Immortal tool_result = rt::py::lookup("ravu_inference.schema.ToolResult");
  Immortal output_type = rt::py::lookup("ravu_inference.schema.LMOutputType");
  Immortal usage_status = span_attribute("USAGE_STATUS");
  Immortal usage_invalid_reason = span_attribute("USAGE_INVALID_REASON");
  Immortal error_type = span_attribute("ERROR_TYPE");
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

nb::handle output_chain_type() {
  static constinit rt::py::Once chain{
      [] { return rt::py::lookup("ravu_inference.output_transformer.OutputTransformerChain"); }};
  return chain.get();
}

// Counts what an attempt emits, so a streamed attempt that failed after showing the caller
// events is not restarted.
struct EmitWatch {
  // The caller's own emitter, to which events are forwarded.
  nb::object emitter;
  // Never set back to false. Each attempt makes a new watch, so the flag speaks for one attempt
  // only.
  bool emitted = false;
  nb::object emit(nb::object event) {
    // Set before forwarding, so an emitter that fails partway still counts as having shown
    // something.
    emitted = true;
    return nb::getattr(emitter, names().emit)(event);
  }
};

}  // namespace

// Sends an event past the output transformers, straight to the caller's emitter. When the streamer
// has no such inner emitter, its ordinary emit is used.
nb::object emit_event(nb::handle streamer, nb::handle event) {
  const Names& n = names();
  nb::object emitter = output_transformer::untransformed_emitter(streamer);
  if (!emitter.is_valid()) return nb::getattr(streamer, n.emit)(event);
  // The attempt's own watch is passed by too, noting that the attempt emitted.
  if (nb::inst_check(emitter) && nb::isinstance<EmitWatch>(emitter)) {
    EmitWatch& watch = nb::cast<EmitWatch&>(emitter);
    // Set by hand because EmitWatch::emit is skipped here. Without it, a failure after this event
    // would look as if nothing had been shown, and a new attempt could show the caller the same
    // events again.
    watch.emitted = true;
    emitter = watch.emitter;
  }
  return nb::getattr(emitter, n.emit)(event);
}

namespace {

// --- attempt -------------------------------------------------------------------------

Task<nb::object> invoke_single(nb::object self, nb::object messages, nb::object config,
                               nb::object event_emitter, nb::object stream_trace) {
  // The order here is prepare, format, build the transformer chain, then call the provider.
  // `messages` and `config` come from the retry loop, which may pass the same objects to several
  // attempts.
  const Names& n = names();
  // Awaitables are named first: GCC 12 can destroy temporaries of a co_await expression
  // twice.
  nb::object prepared = nb::getattr(self, n.prepare_messages)(messages);
  messages = co_await await_py(std::move(prepared));
  nb::object formatted = nb::getattr(self, n.format_messages)(messages);
  nb::object callback =
      stream_trace.is_none() ? nb::object(nb::none()) : nb::getattr(stream_trace, n.record_first_chunk);
  // The presence of an emitter alone decides whether the attempt streams.
  bool stream = !event_emitter.is_none();
  nb::object watch_obj = stream ? nb::cast(EmitWatch{event_emitter}) : nb::object(nb::none());
  // Built for calls without streaming too, because its transform is applied to the final output
  // either way. The chain gets the watch and not the caller's emitter, which is how emissions are
  // noticed.
  nb::object chain = nb::getattr(output_chain_type(), n.from_configs)(
      nb::getattr(self, n.output_transformers), watch_obj, callback);
  // Comes after preparation and formatting, directly before the provider call, so the time spent
  // on those steps lies before the recorded start.
  if (!stream_trace.is_none()) nb::getattr(stream_trace, n.start_request)();
  nb::object failure;
  try {
    nb::object streamer = stream ? chain : nb::object(nb::none());
    nb::object pending = nb::getattr(self, n.invoke)(formatted, config, streamer, nb::bool_(stream));
    nb::object output = co_await await_py(std::move(pending));
    if (stream) {
      // What the transformers still hold (an open block, held-back text) reaches the caller
      // before the output is transformed.
      nb::object flushing = nb::getattr(chain, n.flush)();
      co_await await_py(std::move(flushing));
    }
    // Still inside the try, so a transformer that fails after events were shown also ends the call
    // without another attempt.
    co_return nb::getattr(chain, n.transform)(output);
  } catch (nb::python_error& e) {
    // Not tried again: what the caller was already shown, or the client's own limit.
    bool shown = stream && nb::cast<EmitWatch&>(watch_obj).emitted;
    // Three cases: a BaseException such as a cancellation is rethrown; an ordinary error with
    // nothing shown and not final is rethrown for the retry loop to judge; one already shown or
    // final is kept and raised as final below. `stream` is tested before the cast because
    // `watch_obj` is None without streaming.
    if (!e.matches(PyExc_Exception) || !(shown || attempts::is_final(e.value()))) throw;
    failure = rt::py::error_value(e);
  }
  // Reached only with a stored failure, since success has already returned; raise_final ends the
  // attempt.
  attempts::raise_final(failure);
}

// --- model call ----------------------------------------------------------------------

// True when spans would go somewhere: a tracer provider is set (OpenTelemetry's own
// stand-ins, the proxy of an unset global and the explicit no-op, record nothing), or
// OpenTelemetry cannot be asked (the spans' own fallback then decides).
bool tracing_on() {
  // All members stay empty when OpenTelemetry cannot be looked up, which the test of
  // `get_provider` below detects.
  struct Api {
    Immortal get_provider, proxy, noop, globals, name;
  };
  static constinit rt::py::OnceValue<Api> api{[] {
    try {
      return Api{rt::py::lookup("opentelemetry.trace.get_tracer_provider"),
                 rt::py::lookup("opentelemetry.trace.ProxyTracerProvider"),
                 rt::py::lookup("opentelemetry.trace.NoOpTracerProvider"),
                 rt::py::lookup("opentelemetry.trace.__dict__"), nb::str("_TRACER_PROVIDER")};
    } catch (nb::python_error&) {
      // The empty result is kept like any other, so the lookup is not repeated on later calls.
      return Api{};  // no OpenTelemetry to ask
    }
  }};
  if (!api->get_provider) return true;
  // What get_tracer_provider() reads, read without calling it: with no provider set, nor
  // one named in the environment, it answers its proxy, which traces nothing.
  PyObject* set = PyDict_GetItemWithError(api->globals.ptr(), api->name.ptr());
  // Null means either a missing key or an error, and only the second is thrown. With a missing key
  // the code goes on to ask get_tracer_provider itself.
  if (!set && PyErr_Occurred()) throw nb::python_error();
  if (set == Py_None && !std::getenv("OTEL_PYTHON_TRACER_PROVIDER")) return false;
  nb::object provider = api->get_provider();
  PyTypeObject* type = Py_TYPE(provider.ptr());
  // Compares exact types, so a subclass of the proxy or the no-op provider counts as a real one.
  return type != reinterpret_cast<PyTypeObject*>(api->proxy.ptr()) &&
         type != reinterpret_cast<PyTypeObject*>(api->noop.ptr());
}

Task<nb::object> invoke_with_span(nb::object self, nb::object messages, nb::object config,
                                  nb::object event_emitter, nb::object trace_context) {
  const Names& n = names();
  bool stream = !event_emitter.is_none();
  // Without a tracer provider, no span, scope or span attribute is made at all.
  bool traced = tracing_on();
  nb::object scope, span;
  if (traced) {
    // The span is built through `self` with the validated trace attributes, so a subclass can
    // supply its own.
    scope = nb::getattr(self, n.build_invoke_span)(nb::bool_(stream),
                                                   nb::getattr(trace_context, n.trace_attributes));
    // Entered outside the try: if entering fails, there is no open scope to close. Once it
    // succeeds, each later path has to reach exit_scope.
    span = nb::getattr(scope, n.enter)();
  }
  nb::object failure;
  bool recorded = false;
  nb::object output;
  try {
    // First-chunk recording needs a span, so without tracing the attempt gets None even when it
    // streams.
    nb::object stream_trace = stream && traced ? types().stream_trace(span) : nb::object(nb::none());
    if (traced) {
      nb::object setter = nb::getattr(self, n.span_setter);
      nb::getattr(setter, n.set_system_instructions)(span, trace_context, messages);
      nb::list tools = new_list(nb::getattr(self, n.tools));
      // Native tools follow the function tools in one list, so the span describes both kinds.
      for (nb::handle t : nb::getattr(self, n.native_tools)) tools.append(t);
      nb::getattr(setter, n.set_tool_definitions)(span, trace_context, tools);
      nb::getattr(setter, n.set_input_content)(span, trace_context, messages);
      // Set last, so it is true only when all request details were written. If one of the setters
      // fails, the span is still closed but gets no error type here.
      recorded = true;
    }
    nb::object attempt = nb::getattr(self, n.invoke_single);
    // Without streaming, the stream trace is left out and the parameter's default of None applies.
    nb::tuple args = stream ? nb::make_tuple(messages, config, event_emitter, stream_trace)
                            : nb::make_tuple(messages, config, event_emitter);
    // The retry loop gets the callable and its arguments separately, so it can start a fresh
    // attempt each time. All attempts run inside the one span.
    auto call = attempts::run(nb::borrow(companion_retry()), std::move(attempt), std::move(args),
                              nb::getattr(self, n.retry_config));
    output = co_await std::move(call);
  } catch (nb::python_error& e) {
    // Kept and handled after the handler, where the span is closed before the error is raised.
    failure = rt::py::error_value(e);
  }
  // A translator that fails, or returns what cannot be raised, fails the call; the span is
  // closed all the same.
  if (failure.is_valid()) {
    // Runs before exit_scope, while the span is still open and can take attributes.
    if (recorded)
      nb::getattr(span, n.set_attribute)(types().error_type.get(),
                                         exc_type(failure).attr("__name__"));
    if (traced) exit_scope(scope, failure);
    raise_instance(failure);
  }
  // Nothing was opened without tracing, so there is nothing to record or close.
  if (!traced) co_return output;
  // A setter that fails here fails the whole call, although the model has answered. The error is
  // stored first so that the scope is closed with it.
  try {
    nb::object setter = nb::getattr(self, n.span_setter);
    nb::getattr(setter, n.set_output_content)(span, trace_context, output);
    nb::getattr(setter, n.set_usage)(span, output);
    nb::getattr(setter, n.set_response_metadata)(span, output);
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  // An empty `failure` closes the scope normally; a filled one passes the error to it.
  exit_scope(scope, failure);
  if (failure.is_valid()) raise_instance(failure);
  co_return output;
}

// The caller's attributes go in first and the three fixed keys after them, so a caller cannot
// override the operation, provider or stream entries.
nb::object build_invoke_span(nb::handle self, bool stream, nb::object trace_attributes) {
  nb::object provider = nb::getattr(self, names().get_otel_provider_name)();
  nb::dict attributes;
  if (!trace_attributes.is_none()) attributes.update(trace_attributes);
  attributes["gen_ai.operation.name"] = "chat";
  attributes["gen_ai.provider.name"] = provider;
  attributes["gen_ai.request.stream"] = nb::bool_(stream);
  return invoker::model_span(self, "chat", attributes);
}

// --- tool-call loop --------------------------------------------------------------------

nb::object build_tool_call_message(nb::handle, nb::object lm_output) {
  // Rebuilds the assistant turn from the output, in the original order. Thinking, text and tool
  // calls are kept; outputs of other types are left out of the history.
  const Types& t = types();
  nb::object kept[] = {t.output_type.attr("THINKING"), t.output_type.attr("TEXT"),
                       t.output_type.attr("TOOL_CALL")};
  nb::list contents;
  for (nb::handle item : nb::getattr(lm_output, names().outputs)) {
    nb::object type = nb::getattr(item, names().type);
    // Types are compared with Python equality, and the break ensures that an item is added once at
    // most.
    for (nb::object& k : kept)
      if (type.equal(k)) {
        contents.append(nb::getattr(item, names().output));
        break;
      }
  }
  return t.message.attr("assistant")(contents);
}

// Runs one tool call and returns its result as a user message. An error raised by the tool is not
// turned into a result here but passes to the tool-call loop.
Task<nb::object> invoke_tool(nb::object self, nb::object tool_call) {
  const Names& n = names();
  nb::object name = nb::getattr(tool_call, n.name);
  nb::object tool_dict = nb::getattr(self, n.tool_dict);
  // Asking first gives an unknown tool a ValueError with its name in place of a bare KeyError. A
  // negative answer means the lookup itself failed, for example on a name that cannot be hashed.
  int found = PySequence_Contains(tool_dict.ptr(), name.ptr());
  if (found < 0) throw nb::python_error();
  if (found == 0)
    rt::py::raise_value_error("Tool " + rt::py::repr(name) + " not found in the tool dictionary.");
  nb::object tool = tool_dict[name];
  nb::dict kwargs;
  // The arguments are copied into a new dict, so any mapping will do; its keys must be strings to
  // serve as keywords.
  kwargs.update(nb::getattr(tool_call, n.args));
  nb::object pending = tool.attr("invoke")(**kwargs);
  nb::object result = co_await await_py(std::move(pending));
  nb::list contents;
  // The id ties the result to its call when several tools ran in one turn. The result is turned
  // into text, so a tool returning 42 sends "42".
  contents.append(types().tool_result(nb::arg("id") = nb::getattr(tool_call, n.id),
                                      nb::arg("output") = nb::str(result)));
  co_return types().message.attr("user")(contents);
}

// --- forced tool choice ------------------------------------------------------------------
//
// A tool choice that forces a call ("required", "any", a named tool), sent again with the
// tool results, leaves an obedient model nothing to do but call a tool once more, so the
// loop would never end with an answer. After a turn of tools, the later calls of the loop
// leave the choice to the provider's default, as agent frameworks reset it. Each family's
// spelling is known here: `tool_choice` (OpenAI, Anthropic, xAI, LangChain and the gateways),
// Google's `tool_config.function_calling_config`, Bedrock's `toolConfig.toolChoice`.

// A member of a mapping or a record, None when absent.
nb::object member_of(nb::handle holder, const char* name) {
  // None gives None, so lookups can be nested without checking each level.
  if (holder.is_none()) return nb::none();
  if (PyDict_Check(holder.ptr())) {
    PyObject* v = PyDict_GetItemString(holder.ptr(), name);
    return v ? nb::borrow(v) : nb::none();
  }
  // Plain dicts are handled above; other mappings go through their `get`, and anything else is
  // treated as a record with attributes.
  if (is_mapping(holder)) return holder.attr("get")(name);
  return nb::getattr(holder, name, nb::none());
}

// The lower-case text of a choice or mode given as text or as a text enum, else empty.
std::string choice_text(nb::handle value) {
  nb::object text = nb::borrow(value);
  // A value that is not text is tried as an enum through its `value`. If that isn't text either,
  // the result is empty, which callers take as "not a textual choice".
  if (!PyUnicode_Check(text.ptr())) text = nb::getattr(value, "value", nb::none());
  if (!PyUnicode_Check(text.ptr())) return {};
  std::string out = rt::py::str(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "TOOL_MODE_REQUIRED" is lowered to "tool_mode_required", loses its first 10 characters and
// matches "required". "auto", or an empty text from a missing mode, gives false.
bool mode_forces(nb::handle mode) {
  std::string m = choice_text(mode);
  if (m.starts_with("tool_mode_")) m.erase(0, 10);  // xAI's enum names
  return m == "required" || m == "any";
}

// Tries the known shapes in turn: None, a bool, text, a mapping or record with a `type`, then
// forms without one. A shape that matches none of them counts as not forcing, so it is left in the
// config.
bool choice_forces(nb::handle choice) {
  if (choice.is_none()) return false;
  if (PyBool_Check(choice.ptr())) return choice.ptr() == Py_True;  // LangChain: force the one tool
  // "auto" and "none" give false; "required" gives true, and so does a tool name such as
  // "get_weather".
  if (std::string text = choice_text(choice); !text.empty())
    return text != "auto" && text != "none";  // "required", "any" or a tool's name
  if (std::string type = choice_text(member_of(choice, "type")); !type.empty()) {
    if (type == "auto" || type == "none") return false;
    // A list of allowed tools forces a call only through its mode, which may stand beside `type`
    // or inside the nested `allowed_tools` member.
    if (type == "allowed_tools")
      return mode_forces(member_of(choice, "mode")) ||
             mode_forces(member_of(member_of(choice, "allowed_tools"), "mode"));
    return true;  // a function, a tool, "any", a hosted tool: each forces a call
  }
  // For choices marked by their key: {"any": {}} forces, since an empty dict is still not None,
  // while {"auto": {}} falls through to false.
  if (!member_of(choice, "any").is_none() || !member_of(choice, "tool").is_none()) return true;
  if (mode_forces(member_of(choice, "mode"))) return true;
  // Last form: a record that names a function. An empty name does not count as a choice.
  nb::object function = member_of(choice, "function_name");
  return PyUnicode_Check(function.ptr()) && PyUnicode_GetLength(function.ptr()) > 0;
}

// `holder` (a mapping or a record) without its member `name`.
nb::object without_member(nb::handle holder, const char* name) {
  // Works on a copy, so the object held by the caller's config is not changed.
  if (is_mapping(holder)) {
    nb::dict copy;
    copy.update(holder);
    PyDict_DelItemString(copy.ptr(), name);
    // Deleting a missing key sets a KeyError, which must be cleared or it would surface in a
    // later, unrelated Python call.
    PyErr_Clear();  // absent already
    return copy;
  }
  // A record cannot lose a field, so its copy has the field set to None.
  nb::dict update;
  update[name] = nb::none();
  return holder.attr("model_copy")(nb::arg("update") = update);
}

// `config` with its forcing tool choices released, or `config` itself when it has none.
nb::object release_forced_tool_choice(nb::object config) {
  // A config that is not a mapping is passed through without being examined.
  if (!is_mapping(config)) return config;
  nb::dict released;
  bool changed = false;
  // Copies the config on the first change only. The spellings are checked independently, and a
  // second change goes into the same copy.
  auto take = [&] {
    if (!changed) released.update(config);
    changed = true;
  };
  if (choice_forces(member_of(config, "tool_choice"))) {
    take();
    // The key is known to be there, because choice_forces gives false for a missing choice.
    PyDict_DelItemString(released.ptr(), "tool_choice");
  }
  nb::object google = member_of(config, "tool_config");
  if (mode_forces(member_of(member_of(google, "function_calling_config"), "mode"))) {
    take();
    nb::object rest = without_member(google, "function_calling_config");
    // {"function_calling_config": {"mode": "ANY"}} becomes an empty mapping, so `tool_config` is
    // dropped altogether. A mapping with other entries, or a record, is kept without its forcing
    // part.
    if (is_mapping(rest) && nb::len(rest) == 0)
      PyDict_DelItemString(released.ptr(), "tool_config");
    else
      released["tool_config"] = rest;
  }
  nb::object bedrock = member_of(config, "toolConfig");
  if (choice_forces(member_of(bedrock, "toolChoice"))) {
    take();
    // Only the choice goes: {"tools": [...], "toolChoice": {"any": {}}} becomes {"tools": [...]},
    // so the model can still call tools if it wants.
    released["toolConfig"] = without_member(bedrock, "toolChoice");
  }
  return changed ? nb::object(released) : config;
}

// Sums the usage of two model calls and carries an invalid usage status forward.
void carry_usage(nb::handle previous, nb::handle current) {
  const Names& n = names();
  const Types& t = types();
  nb::object old_usage = nb::getattr(previous, n.token_usage);
  nb::object new_usage = nb::getattr(current, n.token_usage);
  // Changes `current` in place. As the loop makes `current` the next `previous`, three calls using
  // A, B and C end with A + B + C. If either side is None, the current usage is left as it is.
  if (!old_usage.is_none() && !new_usage.is_none())
    nb::setattr(current, n.token_usage, new_usage + old_usage);
  nb::object old_meta = nb::getattr(previous, n.metadata);
  nb::object status = old_meta.attr("get")(t.usage_status.get());
  // Only an explicit "invalid" status is carried on; without it the sum above stands.
  if (status.is_none() || !status.equal(nb::str("invalid"))) return;
  // One call with unusable figures makes the total unusable, so the sum is withdrawn.
  nb::setattr(current, n.token_usage, nb::none());
  nb::object new_meta = nb::getattr(current, n.metadata);
  // setdefault keeps a status or reason that the current call recorded itself. The entry then
  // travels on with each later turn.
  new_meta.attr("setdefault")(t.usage_status.get(), "invalid");
  nb::object reason = old_meta.attr("get")(t.usage_invalid_reason.get());
  if (!reason.is_none() && truthy(reason))
    new_meta.attr("setdefault")(t.usage_invalid_reason.get(), reason);
}

// --- invocation ------------------------------------------------------------------------

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object hyperparameters,
                        nb::object event_emitter, long max_calls, nb::object trace_attributes,
                        nb::object trace_config) {
  // Checked before the capture scope is opened, so a bad limit leaves nothing to close.
  if (max_calls < 1) rt::py::raise_value_error("`max_calls` cannot be lower than 1.");
  const Names& n = names();
  const Types& t = types();
  nb::dict configs;
  if (!trace_config.is_none()) configs.update(trace_config);
  nb::object scope = t.capture_content(**configs);
  // Entered before the try for the same reason as the span: a scope that failed to open must not
  // be closed.
  nb::getattr(scope, n.enter)();
  nb::object failure;
  nb::object output;
  try {
    nb::object logger = invoker_logger(self);
    // Built inside the capture scope. The system instruction is taken from the messages as the
    // caller gave them, before `_process_input` runs.
    nb::object context = t.trace_context(
        nb::arg("trace_attributes") = t.validate_trace_attributes(trace_attributes, logger),
        nb::arg("trace_config") = t.trace_config(),
        nb::arg("system_instruction") = nb::getattr(self, n.get_system_message)(messages));
    nb::object schema = nb::getattr(self, n.response_schema);
    // Streaming is turned off when a response schema is set or an image generation tool is
    // present. An empty schema counts as none.
    bool prevent = !schema.is_none() && truthy(schema);
    if (!prevent) prevent = truthy(nb::getattr(self, n.has_native_tool)(t.image_generation.get()));
    // Without an emitter all later steps take their non-streaming path, because they derive
    // `stream` from it; the caller still gets the complete output.
    nb::object emitter = prevent ? nb::object(nb::none()) : event_emitter;
    invoker::log_invoking(logger, nb::getattr(self, n.model_id));
    // The clock starts before input processing and is read after the loop, so the duration covers
    // all model calls, retries and tool runs.
    double start = monotonic();
    nb::object processed = nb::getattr(self, n.process_input)(messages, hyperparameters);
    nb::object runtime_messages = processed[0];
    nb::object runtime_config = processed[1];
    // Looked up once and reused for each turn of the loop.
    nb::object call = nb::getattr(self, n.invoke_with_span);
    nb::object first = call(runtime_messages, runtime_config, emitter, context);
    output = co_await await_py(std::move(first));
    // `lm_calls` counts model calls already made. With max_calls = 3 the body runs at most twice,
    // giving three calls. With the default of 1 it never runs, and tool calls go back to the
    // caller unexecuted, as they do when a higher limit is reached.
    for (long lm_calls = 1; lm_calls < max_calls; ++lm_calls) {
      nb::object tool_calls = nb::getattr(output, n.tool_calls);
      // A reply without tool calls is the final answer.
      if (!truthy(tool_calls)) break;
      nb::object message = nb::getattr(self, n.build_tool_call_message)(output);
      nb::object invoke_tool_fn = nb::getattr(self, n.invoke_tool);
      nb::list runs;
      // Calls are started in the order the model gave them and awaited together, so one turn's
      // tools can overlap.
      for (nb::handle tool_call : tool_calls) runs.append(invoke_tool_fn(tool_call));
      nb::object gather = t.parallel_gather(*runs);
      nb::object results = co_await await_py(std::move(gather));
      // The assistant turn has to stand before the results that answer it. It is added only after
      // all tools have finished, so a failing tool leaves the history as it was.
      runtime_messages.attr("append")(message);
      runtime_messages.attr("extend")(results);
      // The released config replaces the old one for the remaining turns; the first call has
      // already honoured the forced choice.
      runtime_config = release_forced_tool_choice(std::move(runtime_config));
      nb::object again = call(runtime_messages, runtime_config, emitter, context);
      nb::object next = co_await await_py(std::move(again));
      // Must come before `output` is replaced, since it reads the earlier usage from it.
      carry_usage(output, next);
      output = next;
    }
    // Overwrites the duration on the last output only, the one that is returned.
    nb::setattr(output, n.duration, nb::float_(monotonic() - start));
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  // Runs on success and failure alike, and before the error is raised, so capture settings do not
  // outlast the call.
  exit_scope(scope, failure);
  if (failure.is_valid()) raise_instance(failure);
  co_return output;
}

// A record class validates the dictionary and returns an instance. With any other schema, or none,
// the dictionary is returned without being checked against it.
nb::object extract_structured_output(nb::handle self, nb::object structured_output) {
  if (!is_mapping(structured_output))
    rt::py::raise_type_error("Expected structured_output to be a dictionary, got " +
                             rt::py::str(exc_type(structured_output)));
  nb::object schema = nb::getattr(self, names().response_schema);
  if (is_record_class(schema)) return schema.attr("model_validate")(structured_output);
  return structured_output;
}

// The co_return after the throw is never reached but makes this a coroutine, so the error is
// raised through the Task as in a real implementation.
Task<nb::object> abstract_invoke(nb::object, nb::object, nb::object, nb::object, nb::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
  co_return nb::none();
}

}  // namespace

void add_pipeline_members(rt::py::ClassBuilder& b) {
  nb::module_ m = nb::module_::import_(kModule);
  // Must be registered before the first streamed attempt, because invoke_single turns an EmitWatch
  // into a Python object.
  nb::class_<EmitWatch>(m, "_EmitWatch", "An event emitter that notes whether it was used.")
      .def("emit", &EmitWatch::emit, nb::arg("event").none());


  b.method("invoke",
           rt::coro::async_fn(b.qualname("invoke"),
                              [](nb::object self, nb::object messages, nb::object hyperparameters,
                                 nb::object event_emitter, long max_calls,
                                 nb::object trace_attributes, nb::object trace_config) {
                                return invoke(std::move(self), std::move(messages),
                                              std::move(hyperparameters), std::move(event_emitter),
                                              max_calls, std::move(trace_attributes),
                                              std::move(trace_config));
                              }),
           nb::arg("self"), nb::arg("messages").none(),
           nb::arg("hyperparameters").none() = nb::none(),
           nb::arg("event_emitter").none() = nb::none(), nb::arg("max_calls") = 1,
           nb::arg("trace_attributes").none() = nb::none(),
           nb::arg("trace_config").none() = nb::none(),
           "Invokes the model with the messages and returns its output.");
  invoke_types(b);
  // The steps are registered as methods under the names that the pipeline looks up on `self`,
  // which is what lets subclasses replace them.
  b.method("_invoke_with_span",
           rt::coro::async_fn(b.qualname("_invoke_with_span"), &invoke_with_span),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"),
           nb::arg("event_emitter").none(), nb::arg("trace_context"));
  // Both defaults are None, so the method can be called with messages and config alone for a plain
  // attempt without streaming.
  b.method("_invoke_single", rt::coro::async_fn(b.qualname("_invoke_single"), &invoke_single),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"),
           nb::arg("event_emitter").none() = nb::none(),
           nb::arg("stream_trace").none() = nb::none());
  b.method("_build_invoke_span", &build_invoke_span, nb::arg("self"), nb::arg("stream"),
           nb::arg("trace_attributes").none());
  b.method("_get_otel_provider_name", &invoker::otel_provider_name, nb::arg("self"),
           "The OpenTelemetry GenAI provider name of the model's provider.");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &abstract_invoke),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"), nb::arg("streamer").none(),
           nb::arg("stream"), "Sends the formatted messages to the provider.");
  // Marked after it is defined; providers supply this one step, and the rest of the pipeline works
  // on top of it.
  b.mark_abstract("_invoke");
  b.method("_extract_structured_output", &extract_structured_output, nb::arg("self"),
           nb::arg("structured_output").none());
  b.method("_build_tool_call_message", &build_tool_call_message, nb::arg("self"),
           nb::arg("lm_output"));
  b.method("_invoke_tool", rt::coro::async_fn(b.qualname("_invoke_tool"), &invoke_tool),
           nb::arg("self"), nb::arg("tool_call"));
}

}  // namespace inference::lm_invoker
