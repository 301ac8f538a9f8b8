// A complete chat completion as one LMOutput (thinking, text or structured answers, tool
// calls with their arguments normalised by the tools' schemas, finish reason, provider
// and token usage), and the per-response steps the stream parser reuses per chunk.
#include <array>
#include <string>

#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/chat_completions/openai_chat_completions_members.h"
#include "inference/observability/vocabulary.h"
#include "inference/records.h"

namespace inference::lm_invoker::openai_chat_completions {
namespace {

// Members of a reply beyond the shared vocabulary.
constexpr std::string_view kChoices = "choices";
constexpr std::string_view kPromptTokens = "prompt_tokens";
constexpr std::string_view kCompletionTokens = "completion_tokens";
constexpr std::string_view kPromptDetails = "prompt_tokens_details";
constexpr std::string_view kCompletionDetails = "completion_tokens_details";
constexpr std::string_view kReasoningTokens = "reasoning_tokens";

// The hooks, in the order of their bits in Parser::own_.
enum Hook : unsigned {
  // A hook's position is both its index in kHookNames and its bit in the mask, so the two lists
  // must change together: kToolCall is 3, its name is the fourth and its bit is 8. kHookCount
  // stays last, because it sizes the arrays and ends the loops.
  kRaise, kThinking, kText, kToolCall, kCitations, kAnalytics, kNormalizeOutput,
  kNormalizeToolCall, kIsStringTyped, kHookCount
};
constexpr const char* kHookNames[kHookCount] = {
    "_raise_if_response_error", "_process_thinking", "_process_text", "_process_tool_call",
    "_process_citations", "_process_analytics", "_normalize_output_tool_calls",
    "_normalize_tool_call", "_is_string_typed"};

// `hooks` holds the method names and `own` the functions this class defines under them, both
// indexed by Hook. `own` stays empty until init_parse_hooks runs.
struct Names {
  std::array<nb::handle, kHookCount> hooks, own;
  rt::py::Immortal embedded_error, tool_call_type;
  nb::handle add_text, add_structured, add_tool_call, add_thinking, metadata, finish_details,
      token_usage_attr, outputs, output, type, args, name;
};

// Filled on first use and then kept, so the parsing steps run once per reply or chunk need not
// build these Python strings again. It is not const because init_parse_hooks writes `own` later.
Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] {
    Names n;
    for (unsigned i = 0; i < kHookCount; ++i) n.hooks[i] = interned(kHookNames[i]);
    n.embedded_error = lookup("ravu_inference.utils.openai.build_openai_embedded_error");
    n.tool_call_type = nb::object(lookup("ravu_inference.schema.LMOutputType").attr("TOOL_CALL"));
    n.add_text = interned("add_text");
    n.add_structured = interned("add_structured");
    n.add_tool_call = interned("add_tool_call");
    n.add_thinking = interned("add_thinking");
    n.metadata = interned("metadata");
    n.finish_details = interned("finish_details");
    n.token_usage_attr = interned("token_usage");
    n.outputs = interned("outputs");
    n.output = interned("output");
    n.type = interned("type");
    n.args = interned("args");
    n.name = interned("name");
    return n;
  }};
  return *n;
}

// The method's return value is dropped, so its reference has to be released here; a failed call is
// turned into a C++ exception before that.
void add(nb::handle output, nb::handle method, nb::handle value) {
  PyObject* r = PyObject_CallMethodOneArg(output.ptr(), method.ptr(), value.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

using providers::JsonType;

// What an overriding hook receives: the wire object it was given, or one over `e`.
nb::object wire(const DocRef& doc, Element e, nb::handle original) {
  // If the caller already handed in a wire object, the hook gets that same one; otherwise a new
  // one is made over the parsed element, which needs `doc` as well.
  if (original.is_valid() && rt::json::as_wire(original)) return nb::borrow(original);
  return rt::json::wire_value(doc, e);
}

// --- our own steps -------------------------------------------------------------------

void raise_if_response_error(Element response) {
  // Of another type than an object or a text, the error reads as none.
  auto error = providers::any_member(response, key::ERROR, key::ERROR);
  // Absent, null, an empty object and an empty text all mean there is no error, and the reply is
  // read on. An object with at least one member, or a text that is not empty, raises.
  if (!error) return;
  if (error->is_object()) {
    if (error->get_object().value_unsafe().size() == 0) return;
    openai::raise_error(openai::build_embedded_error(error, key::ERROR, /*status=*/false));
  }
  if (error->is_string()) {
    // A service that reports its failure as a bare text failed all the same.
    std::string_view t = error->get_string().value_unsafe();
    if (!t.empty()) openai::raise_error(names().embedded_error(text(t), nb::none()));
  }
}

// The two names are alternatives for the same thing, tried in this order, and the first that is
// not empty is the one added. A reply that fills both therefore yields one thinking entry, not
// two.
void process_thinking(bool enabled, Element message, nb::handle output) {
  if (!enabled) return;
  constexpr std::pair<std::string_view, std::string_view> kReasoning[] = {
      {key::REASONING_CONTENT, "choices.message.reasoning_content"},
      {key::REASONING, "choices.message.reasoning"}};
  for (auto [name, path] : kReasoning) {
    std::string_view t = providers::text_of(message, name, path);
    if (t.empty()) continue;
    add(output, names().add_thinking, records::thinking(nb::arg("thinking") = text(t)));
    return;
  }
}

void process_text(nb::handle self, Element message, nb::handle output) {
  const Names& n = names();
  // A refusal takes the place of the answer: it is added as plain text and the content is not
  // read, so a refusal is not mistaken for structured output even when a response schema is set.
  std::string_view refusal = providers::text_of(message, key::REFUSAL, "choices.message.refusal");
  if (!refusal.empty()) {
    add(output, n.add_text, text(refusal));
    return;
  }
  std::string_view content = providers::text_of(message, key::CONTENT, "choices.message.content");
  if (content.empty()) return;
  nb::object schema = get(self, "response_schema");
  // With a schema the content is parsed leniently as JSON, and `_extract_structured_output` on
  // `self` decides what is added. Without one the text is added as received.
  if (!schema.is_none() && truthy(schema)) {
    nb::object value = get(self, "_extract_structured_output")(openai::lenient_json(content));
    add(output, n.add_structured, value);
  } else {
    add(output, n.add_text, text(content));
  }
}

void process_tool_call(nb::handle self, Element message, nb::handle output) {
  const Names& n = names();
  auto calls = providers::typed_member(message, key::TOOL_CALLS, "choices.message.tool_calls", JsonType::Array);
  // Calls are ignored when the invoker has no tools, even if the reply holds some. The array may
  // be read unchecked because typed_member has already verified its type.
  if (!calls || calls->get_array().value_unsafe().size() == 0 || !truthy(get(self, "tools"))) return;
  providers::each_item(*calls, "choices.message.tool_calls", JsonType::Object, [&](Element call) {
    auto function =
        providers::typed_member(call, key::FUNCTION, "choices.message.tool_calls.function", JsonType::Object);
    // `function` may be absent. Then the arguments read as empty and the name as None, and
    // read_tool_call takes care of the call.
    std::string_view arguments =
        providers::text_of(function, key::ARGUMENTS, "choices.message.tool_calls.function.arguments");
    nb::object name = function ? providers::text_member(*function, *function, key::NAME,
                                                        "choices.message.tool_calls.function.name")
                               : nb::none();
    nb::object tool_call =
        read_tool_call(self, providers::text_member(call, call, key::ID, "choices.message.tool_calls.id"),
                       providers::text_member(call, call, key::TYPE, "choices.message.tool_calls.type"), name,
                       arguments, CallsAt::Message);
    // An invalid object means that read_tool_call passed the call over with a warning; the calls
    // after it are still read.
    if (tool_call.is_valid()) add(output, n.add_tool_call, tool_call);
  });
}

// Serves whole replies and streamed chunks alike, so any piece may be missing: the finish reason,
// provider and usage are recorded when present, and their absence leaves what is already on
// `output`.
void process_analytics(nb::handle self, Element response, nb::handle output) {
  const Names& n = names();
  nb::object metadata = nb::getattr(output, n.metadata);
  if (auto choices = providers::typed_member(response, kChoices, kChoices, JsonType::Array)) {
    simdjson::dom::array array = choices->get_array().value_unsafe();
    // The size check has to precede `at(0)`, whose result is used unchecked. With several choices,
    // the finish reason of the first one is what is recorded.
    if (array.size() > 0) {
      Element first = array.at(0).value_unsafe();
      if (!first.is_object()) providers::raise_wrong_type(kChoices, JsonType::Object, first);
      // Null where the stream has no reason yet; any other value that is no text is the
      // provider's fault, never a reason passed on as it came.
      nb::object reason = providers::text_member(first, first, key::FINISH_REASON, "choices.finish_reason");
      if (!reason.is_none() && truthy(reason)) {
        nb::dict finish;
        finish[text(key::FINISH_REASON)] = reason;
        set_attr(output, n.finish_details, finish);
      }
    }
  }
  nb::object provider = providers::text_member(response, response, key::PROVIDER, key::PROVIDER);
  if (!provider.is_none() && truthy(provider)) metadata[text(key::PROVIDER)] = provider;

  auto usage = providers::typed_member(response, key::USAGE, key::USAGE, JsonType::Object);
  // A chunk or reply without usage ends here, so counts recorded earlier on `output` are not
  // overwritten with empty ones.
  if (!usage) return;
  nb::str status_key(observability::span_attribute::kUsageStatus);
  nb::object status = metadata.attr("get")(status_key);
  // Usage already marked invalid in the metadata stays that way: later counts are not recorded
  // over it.
  if (!status.is_none() && status.equal(text(output_type::INVALID))) return;
  // Read only when it is a boolean: another value is not recorded.
  auto byok = providers::any_member(*usage, key::IS_BYOK, "usage.is_byok");
  if (byok && byok->is_bool()) metadata[text(key::IS_BYOK)] = nb::bool_(byok->get_bool().value_unsafe());
  auto prompt_details =
      providers::typed_member(*usage, kPromptDetails, "usage.prompt_tokens_details", JsonType::Object);
  auto completion_details =
      providers::typed_member(*usage, kCompletionDetails, "usage.completion_tokens_details", JsonType::Object);
  using providers::count_member;  // details absent or null give no counts
  // Translates the wire names into the library's own: prompt becomes input, completion becomes
  // output. Cached and cache-write tokens come from the prompt details, thinking tokens from the
  // completion details.
  nb::dict counts;
  counts["input_tokens"] = count_member(usage, kPromptTokens, "usage.prompt_tokens");
  counts["output_tokens"] = count_member(usage, kCompletionTokens, "usage.completion_tokens");
  counts["cached_tokens"] =
      count_member(prompt_details, key::CACHED_TOKENS, "usage.prompt_tokens_details.cached_tokens");
  counts["cache_write_tokens"] =
      count_member(prompt_details, key::CACHE_WRITE_TOKENS, "usage.prompt_tokens_details.cache_write_tokens");
  counts["thinking_tokens"] =
      count_member(completion_details, kReasoningTokens, "usage.completion_tokens_details.reasoning_tokens");
  lm_invoker::record_token_usage(self, output, counts);
}

// Accepts a schema `type` given as one name or as a list of names. Any other value, None included,
// is no string type, so a property without a type gives false.
bool is_string_type(nb::handle type) {
  if (PyUnicode_Check(type.ptr())) return type.equal(text(input_type::STRING));
  // A list of types counts when it allows a string: ["string", "null"] is a string.
  if (PyList_Check(type.ptr()))
    for (nb::handle t : type)
      if (PyUnicode_Check(t.ptr()) && t.equal(text(input_type::STRING))) return true;
  return false;
}

// Reads a key from a schema node that may have any shape. Something that is no mapping gives None,
// so a malformed node reads like one without the key. Plain dictionaries skip the method call,
// other mappings go through `get`.
nb::object value_of(nb::handle mapping, std::string_view name) {
  if (!PyDict_Check(mapping.ptr())) {
    if (!PyMapping_Check(mapping.ptr())) return nb::none();
    return nb::borrow(mapping).attr("get")(text(name));
  }
  PyObject* v = PyDict_GetItemWithError(mapping.ptr(), text(name).ptr());
  // A null result means either a missing key or a failed lookup; only the error state tells them
  // apart, and a failure must not pass as None.
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v ? nb::borrow(v) : nb::none();
}

// A property counts as a string when its own type allows one, or when one alternative under anyOf
// or oneOf does. Alternatives are examined one level deep: a further anyOf inside an option is not
// followed.
bool is_string_typed(nb::handle, nb::handle prop) {
  if (is_string_type(value_of(prop, key::TYPE))) return true;
  for (std::string_view group : {key::ANY_OF, key::ONE_OF}) {
    nb::object options = value_of(prop, group);
    if (options.is_none() || !PyList_Check(options.ptr())) continue;
    for (nb::handle option : options)
      if (is_string_type(value_of(option, key::TYPE))) return true;
  }
  return false;
}

// Repairs arguments that a model sent as quoted text although the tool's schema wants another
// type. With `n` an integer and `s` a string, {"n": "5", "s": "5"} becomes {"n": 5, "s": "5"}. The
// arguments are edited in place and the same ToolCall is returned; an unknown tool, a schema
// without properties or arguments that are no dictionary leave it unchanged.
nb::object normalize_tool_call(nb::handle self, nb::handle tool_call) {
  const Names& n = names();
  nb::object tool = get(self, "_tool_dict").attr("get")(nb::getattr(tool_call, n.name));
  if (tool.is_none()) return nb::borrow(tool_call);
  nb::object schema = tool.attr("input_schema");
  nb::object properties = schema.is_none() ? nb::object(nb::none()) : value_of(schema, key::PROPERTIES);
  if (properties.is_none()) return nb::borrow(tool_call);
  nb::object args = nb::getattr(tool_call, n.args);
  if (!PyDict_Check(args.ptr())) return nb::borrow(tool_call);
  // Checked once before the loop, so an override of `_is_string_typed` is called through Python
  // while the kept version runs directly.
  bool own = keeps(self, n.hooks[kIsStringTyped], n.own[kIsStringTyped]);
  nb::object typed = own ? nb::object() : nb::getattr(self, n.hooks[kIsStringTyped]);
  // Iterates over a copied list of keys, because the loop body writes to the dictionary and may
  // call a Python hook.
  for (nb::handle k : nb::list(nb::borrow<nb::dict>(args).keys())) {
    nb::object v = args[k];
    // Values that already have a type of their own, such as numbers or lists, are left alone.
    if (!PyUnicode_Check(v.ptr())) continue;
    // Keys the schema does not describe keep what the model sent.
    nb::object prop = PyDict_Check(properties.ptr()) ? value_of(properties, rt::py::str(k)) : nb::none();
    if (prop.is_none()) continue;
    // A property that allows a string keeps its text even if that text looks like JSON; decoding
    // it would turn a legitimate "5" into a number.
    if (own ? is_string_typed(self, prop) : truthy(typed(prop))) continue;
    try {
      // The decoded value is not checked against the schema: whatever JSON the text holds replaces
      // it, so "true" for an integer property becomes True.
      args[k] = rt::json::loads(nb::cast<std::string_view>(v));
    } catch (nb::python_error& e) {
      // Text that is no JSON, such as "abc", stays as the model sent it. Any other exception is
      // passed on.
      static constinit rt::py::Once decode_error{[] { return lookup("json.JSONDecodeError"); }};
      if (!e.matches(decode_error.get())) throw;
    }
  }
  return nb::borrow(tool_call);
}

// Runs normalisation over the tool calls already gathered in `output`, so it belongs after they
// have been added. Other kinds of output are skipped by their type.
void normalize_output_tool_calls(nb::handle self, nb::handle output) {
  const Names& n = names();
  nb::object items = nb::getattr(output, n.outputs);
  bool own = keeps(self, n.hooks[kNormalizeToolCall], n.own[kNormalizeToolCall]);
  nb::object hook = own ? nb::object() : nb::getattr(self, n.hooks[kNormalizeToolCall]);
  for (nb::handle item : items) {
    if (!nb::getattr(item, n.type).equal(n.tool_call_type.get())) continue;
    nb::object value = nb::getattr(item, n.output);
    if (PyObject_IsInstance(value.ptr(), records::tool_call.ptr()) != 1) continue;
    nb::object normalized = own ? normalize_tool_call(self, value) : hook(value);
    // The built-in step returns the very object it was given, so nothing needs storing; an
    // override may return a new ToolCall, which then replaces the old one in the item.
    if (!normalized.is(value)) set_attr(item, n.output, normalized);
  }
}

// --- the Python-visible steps ----------------------------------------------------------

nb::object process_standard_output(nb::handle self, nb::handle result) {
  // `doc` must stay in scope while `root` is used, since simdjson elements point into their
  // document. The same holds for the `doc` in the Python-visible methods below, even where it
  // looks idle.
  auto [doc, root] = element_of(result);
  Parser p(self);
  // Has to come before `choices` is required: a reply that reports an error may have no choices,
  // and the service's own error should surface rather than a missing-member fault.
  p.raise_if_response_error(doc, root, result);
  nb::object output = records::lm_output();
  Element choices = providers::required_member(root, kChoices, JsonType::Array);
  providers::each_item(choices, kChoices, JsonType::Object, [&](Element choice) {
    // A null message (a compatible service's empty choice) adds nothing.
    if (auto message = providers::typed_member(choice, key::MESSAGE, "choices.message", JsonType::Object))
      p.process_message(doc, *message, output);
  });
  // Citations and analytics look at the whole response and run once, after the messages of all
  // choices. Normalising comes last, so it also covers tool calls that overriding hooks have
  // added.
  p.process_citations(doc, root, result, output);
  p.process_analytics(doc, root, result, output);
  p.normalize_output_tool_calls(output);
  return output;
}

// This and the four methods after it are the Python entry points of the steps above: they turn the
// argument into an element and run the C++ step directly. An override that calls the parent's
// method arrives here.
void raise_if_response_error_method(nb::handle, nb::handle response) {
  auto [doc, e] = element_of(response);
  raise_if_response_error(e);
}

void process_thinking_method(nb::handle self, nb::handle message, nb::handle output) {
  auto [doc, e] = element_of(message);
  // Reads the setting on each call, whereas a Parser reads it once when it is made.
  process_thinking(truthy(get(self, "thinking").attr("enabled")), e, output);
}

void process_text_method(nb::handle self, nb::handle message, nb::handle output) {
  auto [doc, e] = element_of(message);
  process_text(self, e, output);
}

void process_tool_call_method(nb::handle self, nb::handle message, nb::handle output) {
  auto [doc, e] = element_of(message);
  process_tool_call(self, e, output);
}

void process_analytics_method(nb::handle self, nb::handle response, nb::handle output) {
  auto [doc, e] = element_of(response);
  process_analytics(self, e, output);
}

}  // namespace

nb::object tool_arguments(std::string_view arguments) {
  // An empty text is not valid JSON and would fail to parse, yet it is how a call without
  // arguments can arrive. Invalid text that is not empty raises from `loads`.
  if (arguments.empty()) return nb::dict();
  return rt::json::loads(arguments);
}

nb::object read_tool_call(nb::handle self, nb::handle id, nb::handle type, nb::handle name,
                          std::string_view arguments, CallsAt at) {
  // Both kinds of reply share the checks; this picks only the path that an error message names.
  const bool whole = at == CallsAt::Message;
  providers::checked(name, JsonType::Text,
                     whole ? "choices.message.tool_calls.function.name" : "choices.delta.tool_calls.function.name");
  providers::checked(type, JsonType::Text, whole ? "choices.message.tool_calls.type" : "choices.delta.tool_calls.type");
  const char* id_path = whole ? "choices.message.tool_calls.id" : "choices.delta.tool_calls.id";
  // All three type checks come before the decision below, so a wrongly typed id is a fault even
  // for a call that would otherwise be passed over.
  providers::checked(id, JsonType::Text, id_path);
  // An empty name is treated like a missing one. The id is demanded only inside this branch, so a
  // nameless call without an id is passed over instead of raising.
  if (!name.is_none() && PyUnicode_GET_LENGTH(name.ptr()) > 0) {
    // The reply type gives every call an id.
    if (id.is_none()) providers::raise_missing_member(nb::none(), id_path);
    return records::tool_call(nb::arg("id") = id, nb::arg("name") = name,
                              nb::arg("args") = tool_arguments(arguments));
  }
  // A custom tool's call (free text input, no function) or a call without a name: no
  // ToolCall can hold it, and the rest of the answer does not depend on it.
  std::string what = "a tool call";
  // The warning mentions type and id when they are texts, so the skipped call can be found in the
  // logs.
  if (PyUnicode_Check(type.ptr())) what += " of type " + rt::py::repr(type);
  if (PyUnicode_Check(id.ptr())) what += " (id " + rt::py::repr(id) + ")";
  lm_invoker::pass_over(self, what, "only function calls with a name are read");
  return nb::object();
}

// Decides once per parser which hooks the class of `self` has kept, so the steps need not look
// that up again for each message or chunk. A subclass that overrides just `_process_text` clears
// bit 2, leaving 0x1FB of the full 0x1FF. Hooks replaced after this point are not noticed for bits
// already set.
Parser::Parser(nb::handle self) : self_(nb::borrow(self)) {
  const Names& n = names();
  for (unsigned i = 0; i < kHookCount; ++i)
    if (keeps(self, n.hooks[i], n.own[i])) own_ |= 1u << i;
  thinking_ = truthy(get(self, "thinking").attr("enabled"));
}

// A kept hook works on the parsed element directly; a Python wire object is needed only for an
// override. The analytics step below follows the same pattern.
void Parser::raise_if_response_error(const DocRef& doc, Element response, nb::handle original) const {
  if (own_ & (1u << kRaise))
    openai_chat_completions::raise_if_response_error(response);
  else
    nb::getattr(self_, names().hooks[kRaise])(wire(doc, response, original));
}

// Runs the three steps for one message in a fixed order, thinking, text, then tool calls, which is
// also the order in which the built-in steps add to `output`.
void Parser::process_message(const DocRef& doc, Element message, nb::handle output) const {
  const Names& n = names();
  nb::object wired;
  auto step = [&](Hook hook, auto&& own) {
    if (own_ & (1u << hook)) {
      own();
      return;
    }
    // Made when the first overriding hook needs it and then shared by the later ones, so a message
    // costs at most one wire object, and none when all three hooks are kept.
    if (!wired.is_valid()) wired = rt::json::wire_value(doc, message);
    nb::getattr(self_, n.hooks[hook])(wired, output);
  };
  step(kThinking, [&] { process_thinking(thinking_, message, output); });
  step(kText, [&] { process_text(self_, message, output); });
  step(kToolCall, [&] { process_tool_call(self_, message, output); });
}

void Parser::process_citations(const DocRef& doc, Element response, nb::handle original,
                               nb::handle output) const {
  // The class's own version does nothing, so when it is kept the call is skipped together with the
  // wire object it would need.
  if (own_ & (1u << kCitations)) return;
  nb::getattr(self_, names().hooks[kCitations])(wire(doc, response, original), output);
}

void Parser::process_analytics(const DocRef& doc, Element response, nb::handle original,
                               nb::handle output) const {
  if (own_ & (1u << kAnalytics))
    openai_chat_completions::process_analytics(self_, response, output);
  else
    nb::getattr(self_, names().hooks[kAnalytics])(wire(doc, response, original), output);
}

// The kept version may still call an overridden `_normalize_tool_call`, as that hook has a bit and
// a check of its own.
void Parser::normalize_output_tool_calls(nb::handle output) const {
  if (own_ & (1u << kNormalizeOutput))
    openai_chat_completions::normalize_output_tool_calls(self_, output);
  else
    nb::getattr(self_, names().hooks[kNormalizeOutput])(output);
}

void add_parse_members(rt::py::ClassBuilder& b) {
  // `result` may be None as far as the binding goes; what then happens is up to element_of.
  b.method("_process_standard_output", &process_standard_output, nb::arg("self"), nb::arg("result").none());
  b.method("_raise_if_response_error", &raise_if_response_error_method, nb::arg("self"),
           nb::arg("response"));
  b.method("_process_thinking", &process_thinking_method, nb::arg("self"), nb::arg("message"),
           nb::arg("output"));
  b.method("_process_text", &process_text_method, nb::arg("self"), nb::arg("message"),
           nb::arg("output"));
  b.method("_process_tool_call", &process_tool_call_method, nb::arg("self"), nb::arg("message"),
           nb::arg("output"));
  b.method("_normalize_output_tool_calls", &normalize_output_tool_calls, nb::arg("self"),
           nb::arg("output"));
  b.method("_normalize_tool_call", &normalize_tool_call, nb::arg("self"), nb::arg("tool_call"));
  b.method("_is_string_typed", &is_string_typed, nb::arg("self"), nb::arg("prop"));
  // An empty function rather than no method, so a subclass can override it or call its parent's
  // version, and init_parse_hooks finds an entry to record.
  b.method("_process_citations", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"),
           nb::arg("response"), nb::arg("output"),
           "Adds the citations of a response or chunk to `output`; none in this class.");
  b.method("_process_analytics", &process_analytics_method, nb::arg("self"), nb::arg("response"),
           nb::arg("output"));
}

void init_parse_hooks(nb::handle cls) {
  Names& n = names();
  // Must run on the finished class and before a Parser is made, because the constructor compares
  // the hooks of `self` with these entries. A name in kHookNames that add_parse_members does not
  // bind would leave a null entry here.
  for (unsigned i = 0; i < kHookCount; ++i) n.own[i] = own_member(cls, kHookNames[i]);
}

}  // namespace inference::lm_invoker::openai_chat_completions
