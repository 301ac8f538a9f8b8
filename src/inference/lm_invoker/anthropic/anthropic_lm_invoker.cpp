// ravu_inference.lm_invoker.anthropic_lm_invoker: AnthropicLMInvoker's construction and
// client, built-in request configuration with its tools and thinking, message
// formatting, the model call, the context window and the token count.
#include "inference/lm_invoker/anthropic/anthropic_lm_invoker.h"

#include <exception>
#include <string>

#include "inference/_providers/anthropic_client.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/lm_invoker/shared_params.h"
#include "rt/base/codec/base64.h"
#include "rt/http/client.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::anthropic {

namespace client = providers::anthropic;

namespace {

using rt::coro::await_py;
using rt::coro::Task;

constexpr long kDefaultMaxTokens = 2048;
// Both the default budget and the lowest one accepted in build_thinking_config, whose error text
// spells out 1024 and has to change along with it.
constexpr long kDefaultThinkingBudget = 1024;
constexpr double kProbeTimeout = 5.0;  // seconds: the probe runs inside a constructor
constexpr const char* kOps = "ravu_inference.lm_invoker.operations.";

// Set at the end of define_invoker. The constructor needs it for `super`: taking the type of
// `self` instead would recurse when `self` is of a subclass.
rt::py::Immortal g_class;

nb::object lookup(const char* dotted) { return rt::py::lookup(dotted); }

bool has(nb::handle mapping, std::string_view name) {
  // A result of -1 means that the test itself raised, so the pending Python error is thrown and
  // not taken for presence.
  int r = PySequence_Contains(mapping.ptr(), text(name).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::dict typed(std::string_view type) {
  nb::dict d;
  d[text(key::TYPE)] = text(type);
  return d;
}

// --- construction and client ---------------------------------------------------------

using params::Shared;

constexpr auto kInit = params::signature(std::to_array(
    {params::required("model_name"), params::none("api_key"), params::none("model_kwargs")}));

// The retry record is settled first because the client's `timeout` is taken from it.
// `_register_client` comes last, when the base constructor has finished with the object.
void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object model_kwargs) {
  static constinit rt::py::Once retries{
      [] { return lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES"); }};
  // The hook may return a record whose `timeout` was left unset. Filling it here gives the client
  // a time limit too, while an explicit None stays None.
  nb::object retry = inference::invoker::with_default_timeout(get(self, "_build_retry_config")(args[Shared::retry_config]));
  nb::dict kwargs;
  kwargs[text(key::API_KEY)] = api_key;
  kwargs[text(key::TIMEOUT)] = retry.attr("timeout");
  kwargs[text(key::MAX_RETRIES)] = retries.get();
  if (!model_kwargs.is_none()) {
    if (!is_mapping(model_kwargs))
      rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                               rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
    // Applied after the three entries above, so the caller's values win: a `timeout` in
    // `model_kwargs` replaces the one from the retry record for the client, and the record itself
    // stays unchanged.
    kwargs.update(model_kwargs);
  }
  // The configuration build at the end of the base constructor reads these.
  self.attr("client_kwargs") = kwargs;
  // Puts the settled record back, so the base constructor receives the same time limit that was
  // read for the client.
  args[Shared::retry_config] = retry;
  rt::py::super(g_class.get(), self)
      .attr("__init__")(**args.kwargs(provider_model_id("ANTHROPIC", model_name)));
  get(self, "_register_client")();
}

nb::object create_client(nb::handle self) {
  static constinit rt::py::Once cls{
      [] { return lookup("ravu_inference._providers.anthropic_client.AsyncAnthropic"); }};
  return new_provider_client(self, cls.get());
}

// --- built-in configuration and tools ------------------------------------------------

nb::dict format_tool(nb::handle, nb::handle tool) {
  nb::dict d;
  d[text(key::NAME)] = tool.attr("name");
  d[text(key::DESCRIPTION)] = tool.attr("description");
  d[text(key::INPUT_SCHEMA)] = tool.attr("input_schema");
  return d;
}

// Dispatches on the tool's type. A type without a branch gives None, which build_config leaves out
// of the request.
nb::object format_native_tool(nb::handle, nb::handle tool) {
  nb::object type = tool.attr("type");
  nb::object kwargs = tool.attr("kwargs");
  if (equal(type, native_tool_type("CODE_INTERPRETER"))) {
    nb::dict d = typed(input_type::CODE_EXECUTION_TOOL_TYPE);
    d[text(key::NAME)] = text(input_type::CODE_EXECUTION);
    // The options go in last, so they can replace the type and name set above.
    if (!kwargs.is_none()) d.update(kwargs);
    return d;
  }
  if (equal(type, native_tool_type("SKILL"))) {
    static constinit rt::py::Once valid{[] {
      return lookup("ravu_inference.lm_invoker.anthropic_lm_invoker.VALID_SKILL_TYPES");
    }};
    nb::object skill_type = mapping_value(kwargs, key::TYPE);
    nb::object id = mapping_value(kwargs, key::SKILL_ID);
    nb::object version = mapping_value(kwargs, key::VERSION);
    // The set is looked up by its dotted module name. The call gives 1 for a known type, 0 for an
    // unknown one and -1 on an error.
    int known = PySet_Contains(valid.ptr(), skill_type.ptr());
    if (known < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();  // an unhashable type is no valid type either
      known = 0;
    }
    if (!known) {
      static constinit rt::py::Once sorted{[] {
        return lookup("builtins.sorted");
      }};
      // A set of strings has no fixed order between runs; sorting keeps the message the same.
      rt::py::raise_value_error("Invalid skill type " + rt::py::repr(skill_type) + ". Must be one of: " +
                                rt::py::repr(sorted(valid.get())) +
                                ". Use 'anthropic' for Anthropic-published skills or 'custom' for your "
                                "own deployed skills.");
    }
    // Converting to text and stripping makes a blank id such as "  " fail like an empty one. The
    // id itself is passed on as given, not stripped.
    if (id.is_none() || !truthy(nb::str(id).attr("strip")()))
      rt::py::raise_value_error("Skill id must be a non-empty value for skill tools.");
    // Only type, id and version are taken over; other options of a skill are dropped, whereas the
    // two other tools pass theirs through.
    nb::dict d;
    d[text(key::TYPE)] = skill_type;
    d[text(key::SKILL_ID)] = id;
    // An empty version counts as not given, just as None does, and becomes "latest".
    d[text(key::VERSION)] = version.is_none() || !truthy(version) ? nb::object(nb::str("latest")) : version;
    return d;
  }
  if (equal(type, native_tool_type("WEB_SEARCH"))) {
    nb::dict options;
    // Works on a copy, so that the default for the allowed callers added below does not end up in
    // the tool's own options.
    if (!kwargs.is_none()) options.update(kwargs);
    if (!options.contains(text(key::ALLOWED_CALLERS))) {
      nb::list direct;
      direct.append("direct");
      options[text(key::ALLOWED_CALLERS)] = direct;
    }
    nb::dict d = typed(input_type::WEB_SEARCH_TOOL_TYPE);
    d[text(key::NAME)] = text(input_type::WEB_SEARCH);
    d.update(options);
    return d;
  }
  return nb::none();
}

bool has_native(nb::handle tools, const char* member) {
  nb::object type = native_tool_type(member);
  for (nb::handle tool : tools)
    if (equal(tool.attr("type"), type)) return true;
  return false;
}

// Asks the service whether the model thinks adaptively: one blocking request, bounded,
// on a client of its own that is closed on every way out. Any failure warns and gives
// budgeted thinking.
bool supports_adaptive_thinking(nb::handle self, nb::handle client_kwargs, nb::handle model_name) {
  // Declared outside the try so that both handlers can fill it and fall through to the one warning
  // at the end.
  std::string failure;
  try {
    nb::dict kwargs;
    if (!client_kwargs.is_none()) kwargs.update(client_kwargs);
    providers::ClientSettings s = client::settings_from(kwargs);
    client::check_auth(s);
    rt::http::Request r;
    r.method = "GET";
    r.url = s.base_url + "v1/models/" + providers::escape_segment(rt::py::text_argument(model_name, "model_name"));
    r.headers = s.headers;
    r.params = s.query;
    r.timeout = kProbeTimeout;
    // A shorter read limit of the caller wins: 2 seconds gives 2, while 30 seconds or none keeps
    // 5. This has to happen before `s` is moved into the client on the next line.
    if (s.timeout.read && *s.timeout.read < kProbeTimeout) r.timeout = s.timeout.read;
    providers::ApiClient probe(std::move(s));  // its transport closed on every way out
    nb::object response = probe.request_blocking(std::move(r), "models.retrieve");
    rt::http::Response& reply = nb::cast<rt::http::Response&>(response);
    DocRef doc = rt::json::parse(reply.body());
    std::optional<Element> at = doc->native() ? std::optional<Element>(doc->root()) : std::nullopt;
    // Descends one level per name. Once a level is missing or is not an object, `at` is empty and
    // stays so, which lets a single check after the loop cover each depth. A reply of
    // {"capabilities": {"thinking": {}}} goes empty at "types".
    for (const char* step : {"capabilities", "thinking", "types", "adaptive", "supported"}) {
      std::optional<Element> next;
      if (at && at->is_object())
        if (auto v = at->at_key(step); !v.error()) next = v.value_unsafe();
      at = next;
    }
    // A missing or non-boolean flag counts as a failed check, not as a plain false: the exception
    // is caught below and its text reaches the warning.
    if (!at || !at->is_bool())
      throw std::runtime_error("the model record has no capabilities.thinking.types.adaptive.supported flag");
    // A false returned here is the service's own answer and gives no warning.
    return at->get_bool().value_unsafe();
  } catch (nb::python_error& e) {
    failure = rt::py::str(e.value());
  } catch (std::exception& e) {
    failure = e.what();
  }
  get(self, "_logger").attr("warning")(text("Failed to check model adaptive thinking support: " + failure));
  return false;
}

// Settles the options in place on the `thinking` record. Since the chosen type is written back, a
// later build finds it and does not ask the service again.
void build_thinking_config(nb::handle self, nb::handle client_kwargs, nb::handle model_name) {
  nb::object thinking = get(self, "thinking");
  nb::object kwargs = thinking.attr("kwargs");
  if (kwargs.is_none()) {
    kwargs = nb::dict();
    // The new dict has to be put on the record; otherwise the entries added below would be lost,
    // as build_config reads `kwargs` from the record afterwards.
    thinking.attr("kwargs") = kwargs;
  }
  if (!has(kwargs, key::TYPE)) {
    // Asked only when the caller gave no type, since the check blocks on a network request. It
    // goes through the Python attribute, so a subclass can replace it.
    bool adaptive = truthy(get(self, "_supports_adaptive_thinking")(client_kwargs, model_name));
    kwargs[text(key::TYPE)] = text(adaptive ? input_type::ADAPTIVE : input_type::ENABLED);
  }
  nb::object type = kwargs[text(key::TYPE)];
  if (equal(type, text(input_type::ENABLED))) {
    if (!has(kwargs, key::BUDGET_TOKENS)) kwargs[text(key::BUDGET_TOKENS)] = kDefaultThinkingBudget;
    nb::object budget = kwargs[text(key::BUDGET_TOKENS)];
    // Compares with Python's own rules, so a budget that cannot be compared with an int raises its
    // usual TypeError instead of a failed C++ cast. 1023 is refused and 1024 passes.
    int below = PyObject_RichCompareBool(budget.ptr(), nb::int_(kDefaultThinkingBudget).ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    if (below)
      rt::py::raise_value_error("The thinking `budget_tokens` must be greater than or equal to 1024.");
  } else if (equal(type, text(input_type::ADAPTIVE))) {
    // Only a missing display is filled in. A type that is neither enabled nor adaptive reaches
    // neither branch and goes on as given.
    if (!has(kwargs, key::DISPLAY)) kwargs[text(key::DISPLAY)] = text(input_type::SUMMARIZED);
  }
}

// Built in locals and assigned when complete, so a rejected rebuild leaves the invoker
// as it was (a thinking type decided by the probe stays decided).
void build_config(nb::handle self) {
  static constinit rt::py::Once native_tool{
      [] { return lookup("ravu_inference.schema.NativeTool"); }};
  nb::object schema = get(self, "response_schema");
  bool has_schema = !schema.is_none() && truthy(schema);
  nb::object tools = get(self, "tools");
  nb::object thinking = get(self, "thinking");
  bool thinks = truthy(thinking.attr("enabled"));
  // A new list, because the code interpreter may be added to it below and the list held by the
  // invoker must not change before the build has succeeded.
  nb::list native;
  for (nb::handle tool : get(self, "native_tools")) native.append(tool);
  // A schema is enforced through one forced tool that takes over the `tools` entry below, so it
  // cannot share a request with other tools. Thinking is refused along with them.
  if (has_schema && (truthy(tools) || PyList_GET_SIZE(native.ptr()) || thinks))
    rt::py::raise_value_error("The `response_schema` parameter is not compatible with `tools` or `thinking`.");

  nb::dict config;
  nb::list betas;
  betas.append(text(input_type::FILES_API_BETA_HEADER));
  // Skills are sent together with the code execution tool, so it is added when the caller left it
  // out. The extended list is stored on the invoker at the end, so a rebuild finds the tool there
  // and does not add a second one.
  if (has_native(native, "SKILL") && !has_native(native, "CODE_INTERPRETER"))
    native.append(native_tool.attr("code_interpreter")());
  // Both formatters are fetched from `self`, so that the override of a subclass is used.
  nb::object format_tool_hook = get(self, "_format_tool");
  nb::object format_native = get(self, "_format_native_tool");
  nb::list entries, skills, native_entries;
  for (nb::handle tool : tools) entries.append(format_tool_hook(tool));
  nb::object skill = native_tool_type("SKILL");
  // Skills are collected separately because they go into `container`, while the remaining native
  // tools go into `tools` beside the function tools.
  for (nb::handle tool : native)
    if (equal(tool.attr("type"), skill)) skills.append(format_native(tool));
  for (nb::handle tool : native) {
    if (equal(tool.attr("type"), skill)) continue;
    nb::object entry = format_native(tool);
    if (!entry.is_none()) native_entries.append(entry);
  }
  if (PyList_GET_SIZE(skills.ptr())) {
    nb::dict container;
    container[text(key::SKILLS)] = skills;
    config[text(key::CONTAINER)] = container;
    betas.append(text(input_type::SKILLS_BETA_HEADER));
  }
  // With neither kind of tool the `tools` key is left out, not sent as an empty list. Otherwise
  // function tools come first and native ones follow.
  if (PyList_GET_SIZE(entries.ptr()) || PyList_GET_SIZE(native_entries.ptr())) {
    entries.extend(native_entries);
    config[text(key::TOOLS)] = entries;
  }
  if (has_schema) {
    static constinit rt::py::Once make_tool{[] {
      return lookup(
          "ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker._create_response_schema_tool");
    }};
    // The schema is turned into a tool and `tool_choice` then names it, so the model has to answer
    // by calling it. The name is read from the same tool object so that the two agree.
    nb::object tool = make_tool(schema);
    nb::list only;
    only.append(format_tool_hook(tool));
    config[text(key::TOOLS)] = only;
    nb::dict choice = typed(input_type::TOOL);
    choice[text(key::NAME)] = tool.attr("name");
    config[text(key::TOOL_CHOICE)] = choice;
  }
  if (thinks) {
    get(self, "_build_thinking_config")(get(self, "client_kwargs"), get(self, "model_name"));
    // Copied after the hook has settled the options, so that later changes to the request
    // configuration do not reach the `thinking` record.
    nb::dict settings;
    settings.update(thinking.attr("kwargs"));
    config[text(key::THINKING)] = settings;
    nb::object effort = thinking.attr("effort");
    // Effort has an entry of its own outside the thinking settings and is left out when it is
    // None.
    if (!effort.is_none()) {
      nb::dict output_config;
      output_config[text(key::EFFORT)] = effort;
      config[text(key::OUTPUT_CONFIG)] = output_config;
    }
  }
  // Tests the extended list, so the header is also sent when the code interpreter was added only
  // for a skill.
  if (has_native(native, "CODE_INTERPRETER")) betas.append(text(input_type::CODE_EXECUTION_BETA_HEADER));
  config[text(key::BETAS)] = betas;
  self.attr("native_tools") = native;
  self.attr("_builtin_config") = config;
}

// --- messages ------------------------------------------------------------------------

nb::tuple handle_system_message(nb::handle self, nb::handle messages) {
  // The result is read as a pair: the remaining messages at index 0 and the system text at index
  // 1.
  nb::object separated = get(self, "_separate_system_message")(messages);
  nb::object system = separated[1];
  nb::dict config;
  // Anything but a non-empty string leaves the `system` key out, so an empty prompt is not sent.
  if (PyUnicode_Check(system.ptr()) && PyUnicode_GET_LENGTH(system.ptr()) > 0)
    config[text(key::SYSTEM)] = system;
  return nb::make_tuple(separated[0], config);
}

// Thinking of another provider gives no block; a message left without blocks is left out.
nb::list format_messages(nb::handle self, nb::handle messages) {
  // Fetched once from `self`, so a subclass's parser is used for the contents of each message.
  nb::object parse = get(self, "_parse_content");
  nb::list out;
  for (nb::handle message : messages) {
    nb::list blocks;
    for (nb::handle content : message.attr("contents")) {
      nb::object block = parse(content);
      if (!block.is_none()) blocks.append(block);
    }
    if (!PyList_GET_SIZE(blocks.ptr())) continue;
    nb::object role = message.attr("role");
    nb::dict entry;
    // The role may be an enum member or plain text; an enum is replaced by its value, as the
    // request carries text.
    entry[text(key::ROLE)] = nb::hasattr(role, "value") ? nb::object(role.attr("value")) : role;
    entry[text(key::CONTENT)] = blocks;
    out.append(entry);
  }
  return out;
}

// The block type of an attachment: "image" for an image, "document" for anything else.
nb::str block_type(nb::handle content) {
  nb::object mime = content.attr("mime_type");
  // A MIME type that is not a str becomes empty text, so it ends in the error below and not in a
  // failed cast.
  std::string m = PyUnicode_Check(mime.ptr()) ? nb::cast<std::string>(mime) : std::string();
  size_t slash = m.find('/');
  // Exactly one slash is required: "image/png" gives "image" and "application/pdf" gives
  // "document", while "image" and "a/b/c" are refused.
  if (slash == std::string::npos || m.find('/', slash + 1) != std::string::npos)
    rt::py::raise_value_error("Invalid MIME type " + rt::py::quoted(m) +
                              ": expected a type and a subtype joined by '/'.");
  return nb::str(m.substr(0, slash) == "image" ? "image" : "document");
}

nb::dict parse_attachment(nb::handle content) {
  static constinit rt::py::Once uploaded{
      [] { return lookup("ravu_inference.schema.UploadedAttachment"); }};
  nb::dict d;
  // Worked out before the source, so a malformed MIME type raises for an uploaded attachment as
  // well.
  d[text(key::TYPE)] = block_type(content);
  nb::dict source;
  int is_uploaded = PyObject_IsInstance(content.ptr(), uploaded.ptr());
  if (is_uploaded < 0) throw nb::python_error();
  // An uploaded attachment is named by its id alone. Any other is sent inline, which needs its
  // bytes in `data` and makes them about a third larger, as base64 turns 3 bytes into 4
  // characters.
  if (is_uploaded) {
    source[text(key::TYPE)] = text(input_type::FILE);
    source[text(key::FILE_ID)] = content.attr("id");
  } else {
    nb::bytes data = nb::cast<nb::bytes>(content.attr("data"));
    source[text(key::TYPE)] = text(input_type::BASE64);
    source[text(key::MEDIA_TYPE)] = content.attr("mime_type");
    source[text(key::DATA)] = text(rt::base::codec::base64_encode({data.c_str(), data.size()}));
  }
  d[text(key::SOURCE)] = source;
  return d;
}

nb::dict parse_url_attachment(nb::handle content) {
  nb::dict d;
  d[text(key::TYPE)] = block_type(content);
  nb::dict source = typed(input_type::URL);
  // The address is passed on as given; nothing is downloaded here.
  source[text(key::URL)] = content.attr("url");
  d[text(key::SOURCE)] = source;
  return d;
}

nb::dict parse_tool_call(nb::handle content) {
  nb::dict d = typed(input_type::TOOL_USE);
  d[text(key::ID)] = content.attr("id");
  d[text(key::NAME)] = content.attr("name");
  d[text(key::INPUT)] = content.attr("args");
  return d;
}

nb::dict parse_tool_result(nb::handle content) {
  // The id must be that of the tool call being answered, since it is what ties this block to the
  // earlier one built by parse_tool_call.
  nb::dict d = typed(input_type::TOOL_RESULT);
  d[text(key::TOOL_USE_ID)] = content.attr("id");
  d[text(key::CONTENT)] = content.attr("output");
  return d;
}

// The record's `data` goes under a different key for each type: it is the signature of readable
// thinking and the whole payload of redacted thinking. Any other type gives None, so the content
// yields no block.
nb::object parse_thinking(nb::handle content) {
  nb::object type = content.attr("type");
  if (equal(type, text(output_type::THINKING))) {
    nb::dict d = typed(input_type::THINKING);
    d[text(key::THINKING)] = content.attr("thinking");
    d[text(key::SIGNATURE)] = content.attr("data");
    return d;
  }
  if (equal(type, text(output_type::REDACTED_THINKING))) {
    nb::dict d = typed(input_type::REDACTED_THINKING);
    d[text(key::DATA)] = content.attr("data");
    return d;
  }
  return nb::none();
}

nb::dict parse_text(nb::handle content) {
  nb::dict d = typed(input_type::TEXT);
  d[text(key::TEXT)] = content;
  return d;
}

// --- provider calls ------------------------------------------------------------------

// The reply of one call: on our client in C++, on any other client through its
// Python surface (`resource.method(*args, **kwargs)`).
Task<client::Event> call_api(nb::object api_client, const providers::anthropic::Call& row,
                             const char* resource, const char* method, nb::object args, nb::dict kwargs) {
  // The direct path uses `row`, the Python path uses `resource` and `method`. Both describe the
  // same endpoint, so a call site has to change them together.
  if (providers::ApiClient* api = client::api_of(api_client))
    co_return co_await client::send(*api, client::prepare(row, args, kwargs));
  nb::object target = api_client;
  // Follows the dotted path one attribute at a time: "beta.messages" reads `beta` from the client,
  // then `messages` from that. Each piece is copied into a std::string because a string_view is
  // not null-terminated.
  for (std::string_view path = resource; !path.empty();) {
    size_t dot = path.find('.');
    target = target.attr(std::string(path.substr(0, dot)).c_str());
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  PyObject* r = PyObject_Call(target.attr(method).ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  nb::object pending = nb::steal(r);
  nb::object reply = co_await await_py(std::move(pending));
  // Brings the Python reply into the form that the direct path returns, so callers parse both
  // alike.
  co_return reply_element(reply);
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  // A streaming call is left entirely to `_invoke_streaming`; none of the steps below run for it.
  if (truthy(stream)) {
    nb::object streaming = get(self, "_invoke_streaming")(messages, config, streamer);
    co_return co_await await_py(std::move(streaming));
  }
  // Captures by reference, which needs the locals to outlive the call: they live in this
  // coroutine's frame, and the co_await at the end keeps that frame suspended until the call is
  // done.
  auto call = [&](nb::object api_client) -> Task<nb::object> {
    nb::dict kwargs = request_kwargs(self, messages, config);
    client::Event reply =
        co_await call_api(api_client, client::kMessagesCreate, "beta.messages", "create", nb::tuple(), kwargs);
    // One way parses the reply in C++. The other converts it to Python values first, because the
    // `_process_standard_output` hook is called through Python and may return an awaitable of its
    // own.
    if (keeps_standard(self)) {
      Parser parser(self);
      co_return co_await parser.standard(reply.first, reply.second);
    }
    nb::object parsing = get(self, "_process_standard_output")(rt::json::wire_value(reply.first, reply.second));
    co_return co_await await_py(std::move(parsing));
  };
  co_return co_await with_client(self, call);
}

// The count takes only what its endpoint accepts: no "max_tokens", no skills container.
constexpr std::string_view kCountKeys[] = {
    key::SYSTEM, key::TOOLS, key::TOOL_CHOICE, key::THINKING, key::OUTPUT_CONFIG, "output_format",
    "mcp_servers", "context_management", key::BETAS, key::EXTRA_HEADERS, key::EXTRA_QUERY,
    key::EXTRA_BODY, key::TIMEOUT};

Task<nb::object> count_input_tokens(nb::object self, nb::object messages, nb::object config) {
  // The loop below needs a real dict, so another kind of mapping is copied through dict(). A dict
  // passed in is only read; the selected entries go into `request`.
  if (!PyDict_Check(config.ptr())) {
    PyObject* copied = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), config.ptr());
    if (!copied) throw nb::python_error();
    config = nb::steal(copied);
  }
  nb::dict request;
  for (auto [k, v] : nb::borrow<nb::dict>(config)) {
    // A key that is not text cannot match a name in the list, and casting it would throw.
    if (!PyUnicode_Check(k.ptr())) continue;
    std::string_view name = nb::cast<std::string_view>(k);
    // A configuration with `system` and `max_tokens` leaves only `system` in the request. The
    // model and messages are not in the list because request_kwargs adds them.
    for (std::string_view allowed : kCountKeys)
      if (name == allowed) request[k] = v;
  }
  auto call = [&](nb::object api_client) -> Task<nb::object> {
    nb::dict kwargs = request_kwargs(self, messages, request);
    client::Event reply = co_await call_api(api_client, client::kCountTokens, "beta.messages",
                                            "count_tokens", nb::tuple(), kwargs);
    co_return providers::count_member(reply.second, "input_tokens", "input_tokens");
  };
  co_return co_await with_client(self, call);
}

Task<nb::object> get_context_window(nb::object self) {
  static constinit rt::py::Once window{
      [] { return lookup("ravu_inference.schema.ContextWindow"); }};
  auto call = [&](nb::object api_client) -> Task<nb::object> {
    // The model name is the one positional argument and the keyword arguments stay empty.
    client::Event reply = co_await call_api(api_client, client::kModelsRetrieve, "models", "retrieve",
                                            nb::make_tuple(get(self, "model_name")), nb::dict());
    // The model record calls its output limit `max_tokens`, so that field is read for
    // `max_output_tokens`.
    co_return window(
        nb::arg("max_input_tokens") = providers::count_member(reply.second, "max_input_tokens", "max_input_tokens"),
        nb::arg("max_output_tokens") = providers::count_member(reply.second, "max_tokens", "max_tokens"));
  };
  co_return co_await with_client(self, call);
}

}  // namespace

nb::handle invoker_class() { return g_class.get(); }

nb::handle own_member(nb::handle cls, const char* name) {
  // Looks only into the class's own dict, so an inherited member is not found and gives an invalid
  // handle without a Python error. The reference is borrowed and lasts only as long as the class
  // keeps the entry.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  return PyDict_GetItemString(dict, name);
}

nb::dict request_kwargs(nb::handle self, nb::handle messages, nb::handle config) {
  nb::dict kwargs;
  kwargs["model"] = get(self, "model_name");
  kwargs["messages"] = messages;
  // Merged last, so a `model` or `messages` entry in the configuration replaces the one set above.
  // The dict is new on each call, and `config` is left unchanged.
  kwargs.update(config);
  return kwargs;
}

namespace {

void define_invoker(nb::module_& m) {
  using rt::coro::async_fn;
  // The base class is looked up at this point, so its module has to be initialised before this
  // one.
  nb::object base = lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("AnthropicLMInvoker", kModule);
  b.doc("An invoker of Anthropic language models through the Messages API.\n\n"
        "Sends the conversation with function and hosted tools (code execution, skills, web "
        "search), structured answers through a forced tool, adaptive or budgeted thinking and "
        "prompt caching, and parses replies and their streams into LMOutput and block events.");
  // The order of the two bases sets the method resolution order: BaseLMInvoker is searched before
  // the mixin.
  b.base(base);
  b.base(lookup("ravu_inference.client_management.PersistentClientMixin"));
  // Takes the metaclass of the base, because Python refuses a class whose metaclass does not
  // derive from those of its bases.
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("_supported_attachments", attachment_types({"DOCUMENT", "IMAGE"}));
  b.attr("_supported_url_attachments", attachment_types({"DOCUMENT", "IMAGE"}));
  nb::set native;
  // These are the types that format_native_tool has a branch for. A type added here without a
  // branch there would be dropped from the request without an error.
  for (const char* t : {"CODE_INTERPRETER", "SKILL", "WEB_SEARCH"}) native.add(native_tool_type(t));
  b.attr("_supported_native_tools", native);
  nb::dict required;
  required[text(key::MAX_TOKENS)] = kDefaultMaxTokens;
  b.attr("_required_config", required);
  nb::dict defaults;
  defaults[text(key::CACHE_CONTROL)] = typed(input_type::EPHEMERAL);
  b.attr("_default_config", defaults);

  params::define_init<kInit, &init>(b, "Builds the invoker.");
  init_types(b);
  b.property("client", &params::retained_client, "The retained client (persistent lifecycle only).");
  b.method("_create_client", &create_client, nb::arg("self"));
  b.attr("batch", namespace_property("batch",
                                     (std::string(kOps) + "batch_operations.anthropic_batch_operations.AnthropicBatchOperations").c_str(),
                                     "The Anthropic message batch operations of this invoker.", "AnthropicLMInvoker"));
  b.attr("file", namespace_property("file",
                                    (std::string(kOps) + "file_operations.anthropic_file_operations.AnthropicFileOperations").c_str(),
                                    "The Anthropic file operations of this invoker.", "AnthropicLMInvoker"));
  b.attr("skill", namespace_property("skill",
                                     (std::string(kOps) + "skill_operations.anthropic_skill_operations.AnthropicSkillOperations").c_str(),
                                     "The Anthropic skill operations of this invoker.", "AnthropicLMInvoker"));
  // The hooks are registered as Python methods although they are C++ functions: the constructor
  // and build_config call them by name on `self`, which is what lets a subclass override them.
  b.method("_build_thinking_config", &build_thinking_config, nb::arg("self"), nb::arg("client_kwargs"),
           nb::arg("model_name"));
  b.method("_supports_adaptive_thinking", &supports_adaptive_thinking, nb::arg("self"),
           nb::arg("client_kwargs"), nb::arg("model_name"));
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_native_tool", &format_native_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_get_context_window", async_fn(b.qualname("_get_context_window"), &get_context_window),
           nb::arg("self"));
  rt::py::method_types(b, "_get_context_window", {{"return", "ContextWindow"}});
  b.method("_count_input_tokens", async_fn(b.qualname("_count_input_tokens"), &count_input_tokens),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"));
  rt::py::method_types(b, "_count_input_tokens", {{"return", "int"}});
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("messages"),
           nb::arg("config"), nb::arg("streamer").none(), nb::arg("stream"));
  add_parse_members(b);
  add_stream_members(b);
  b.method("_handle_system_message", &handle_system_message, nb::arg("self"), nb::arg("messages"));
  b.method("_format_messages", &format_messages, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_attachment", &parse_attachment, nb::arg("content"));
  b.staticmethod("_parse_url_attachment", &parse_url_attachment, nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.staticmethod("_parse_thinking", &parse_thinking, nb::arg("content"));
  // The wrapper accepts extra keyword arguments and drops them, since parse_text takes the content
  // alone.
  b.staticmethod("_parse_text", [](nb::handle content, nb::kwargs) { return parse_text(content); },
                 nb::arg("content").none(), nb::arg("kwargs"));
  // Has to come before the two hook initialisers, which are given the finished class, and before
  // an instance is made, as the constructor reads `g_class`.
  g_class = b.build();
  init_parse_hooks(g_class.get());
  init_stream_hooks(g_class.get());
  m.attr("AnthropicLMInvoker") = g_class.get();
}

}  // namespace

void init_modules() {
  init_schema_module();
  nb::module_ m =
      rt::py::define_module(kModule, "Defines a module to interact with Anthropic language models.");
  m.attr("DEFAULT_MAX_TOKENS") = kDefaultMaxTokens;
  m.attr("DEFAULT_THINKING_BUDGET") = kDefaultThinkingBudget;
  nb::set valid;
  valid.add("anthropic");
  valid.add("custom");
  // format_native_tool finds the set under this dotted name, so renaming the attribute means
  // changing the lookup there too.
  m.attr("VALID_SKILL_TYPES") = valid;
  rt::py::module_types(m, {{"VALID_SKILL_TYPES", "set[str]"}});
  define_invoker(m);
  rt::py::set_all(m, {"DEFAULT_MAX_TOKENS", "DEFAULT_THINKING_BUDGET", "VALID_SKILL_TYPES",
                      "AnthropicLMInvoker"});
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  // Puts the class on the package as well, since init_package re-exports only the base class.
  pkg.attr("AnthropicLMInvoker") = m.attr("AnthropicLMInvoker");
}

}  // namespace inference::lm_invoker::anthropic
