// ravu_inference._providers.anthropic_client: the Anthropic Messages API client, with
// the construction arguments and call surface of the provider's own asynchronous client
// (`AsyncAnthropic(...)`, `client.beta.messages.create(...)`, `.stream(...)`,
// `.count_tokens(...)`, `client.models.retrieve(...)`).
#include "inference/_providers/anthropic_client.h"

#include <algorithm>
#include <exception>

#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/event_stream.h"
#include "inference/_providers/modules.h"
#include "inference/exceptions/error_extractor/provider_errors.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::providers::anthropic {
namespace {

constexpr const char* kModule = "ravu_inference._providers.anthropic_client";
constexpr const char* kErrors = "ravu_inference._providers.anthropic";
constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";
constexpr const char* kVersion = "2023-06-01";

#define RAVU_ANTHROPIC_CREATE_FIELDS                                                           \
  "max_tokens", "messages", "model", "billing_policy", "cache_control", "compaction",          \
      "container", "context_management", "diagnostics", "fallback_credit_token", "fallbacks", \
      "inference_geo", "mcp_servers", "metadata", "output_config", "output_format",           \
      "service_tier", "speed", "stop_sequences", "system", "temperature", "thinking",         \
      "thread", "tool_choice", "tools", "top_k", "top_p"

}  // namespace

const Call kMessagesCreate{"AsyncMessages.create", "POST", "v1/messages", {},
                           {RAVU_ANTHROPIC_CREATE_FIELDS, "stream"},
                           {"max_tokens", "messages", "model"}, Body::Json, true, nullptr, false};
const Call kMessagesStream{"AsyncMessages.stream", "POST", "v1/messages", {},
                           {RAVU_ANTHROPIC_CREATE_FIELDS},
                           {"max_tokens", "messages", "model"}, Body::Json, true, nullptr, true};
const Call kCountTokens{"AsyncMessages.count_tokens", "POST", "v1/messages/count_tokens", {},
                        {"messages", "model", "billing_policy", "cache_control", "compaction",
                         "context_management", "mcp_servers", "output_config", "output_format",
                         "speed", "system", "thinking", "tool_choice", "tools"},
                        {"messages", "model"}, Body::Json, true, "token-counting-2024-11-01", false};
const Call kModelsRetrieve{"AsyncModels.retrieve", "GET", "v1/models/{model_id}", {"model_id"},
                           {}, {}, Body::None, false, nullptr, false};

#undef RAVU_ANTHROPIC_CREATE_FIELDS

namespace {

bool listed(std::initializer_list<const char*> names, std::string_view name) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::string path_segment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}


void check_auth(const ClientSettings& s) {
  for (const auto& [n, v] : s.headers)
    if ((rt::http::iequals(n, "x-api-key") || rt::http::iequals(n, "authorization")) && !v.empty())
      return;
  exceptions::providers::raise_missing_api_key(
      "\"Could not resolve authentication method. Expected either api_key or auth_token to be "
      "set. Or for one of the `X-Api-Key` or `Authorization` headers to be explicitly omitted\"",
      "api_key", "ANTHROPIC_API_KEY");
}

namespace {

nb::object event_error(const DocRef& doc, nb::handle response) {
  static constexpr std::pair<std::string_view, long> kStatuses[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"billing_error", 402},
      {"permission_error", 403},      {"not_found_error", 404},      {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},            {"timeout_error", 504},
      {"overloaded_error", 529}};
  long status = 500;
  rt::json::Element root = doc->root();
  auto error = root["error"];
  if (!error.error() && error.value_unsafe().is_object()) {
    auto type = error.value_unsafe()["type"];
    if (!type.error() && type.value_unsafe().is_string()) {
      std::string_view t = type.value_unsafe().get_string().value_unsafe();
      for (auto& [name, code] : kStatuses)
        if (name == t) status = code;
    }
  }
  nb::object make = rt::py::lookup(std::string(kErrors) + "._error_for_status");
  nb::object headers = response.is_valid() && nb::hasattr(response, "headers")
                           ? nb::object(response.attr("headers"))
                           : nb::none();
  return make(status, rt::json::to_python(*doc), headers,
              response.is_valid() ? nb::borrow(response) : nb::none());
}

DocRef parse_native(std::string_view text) {
  DocRef doc = parse_event(text);
  if (!doc->native()) rt::py::raise_value_error("The stream holds values JSON cannot carry.");
  return doc;
}

std::optional<rt::json::Element> member(rt::json::Element e, std::string_view name) {
  if (!e.is_object()) return std::nullopt;
  auto v = e[name];
  if (v.error() || v.value_unsafe().is_null()) return std::nullopt;
  return v.value_unsafe();
}

std::string_view text_member(rt::json::Element e, std::string_view name) {
  auto v = member(e, name);
  return v && v->is_string() ? v->get_string().value_unsafe() : std::string_view();
}

void set_member(std::vector<std::pair<std::string, std::string>>& members, std::string name,
                std::string json) {
  for (auto& [n, v] : members)
    if (n == name) {
      v = std::move(json);
      return;
    }
  members.emplace_back(std::move(name), std::move(json));
}

std::string json_of(std::optional<rt::json::Element> e) {
  if (!e) return "null";
  std::string out;
  rt::json::append(out, *e);
  return out;
}

void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  append_string(out, key);
  out += ':';
}

// An object's members in order, with `replaced` members written in their place (and
// appended when the object lacks them).
std::string merged_object(rt::json::Element object,
                          const std::vector<std::pair<std::string, std::string>>& replaced) {
  std::string out = "{";
  bool first = true;
  std::vector<bool> used(replaced.size());
  if (object.is_object()) {
    simdjson::dom::object members = object.get_object().value_unsafe();
    for (auto [k, v] : members) {
      append_key(out, first, k);
      size_t i = 0;
      for (; i < replaced.size(); ++i)
        if (replaced[i].first == k) break;
      if (i < replaced.size()) {
        out += replaced[i].second;
        used[i] = true;
      } else {
        rt::json::append(out, v);
      }
    }
  }
  for (size_t i = 0; i < replaced.size(); ++i) {
    if (used[i]) continue;
    append_key(out, first, replaced[i].first);
    out += replaced[i].second;
  }
  out += '}';
  return out;
}

// The event with `name` set to the JSON `value`.
Event with_member(rt::json::Element event, std::string name, std::string value) {
  DocRef doc = parse_native(merged_object(event, {{std::move(name), std::move(value)}}));
  return {doc, doc->root()};
}

// The element of JSON text the stream wrote itself (from elements simdjson parsed), valid
// until the next transient parse.
rt::json::Element reparsed(const std::string& json) {
  std::optional<rt::json::Element> e = rt::json::parse_transient(json);
  if (!e) throw std::logic_error("the message stream's own JSON does not parse");
  return *e;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

nb::object incomplete(std::string_view what) {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference._http.RemoteProtocolError"); }};
  return cls(nb::str(what.data(), what.size()));
}

Prepared prepare(const Call& c, nb::handle args, nb::handle kwargs) {
  Py_ssize_t given = args.is_valid() ? PyTuple_GET_SIZE(args.ptr()) : 0;
  if (static_cast<size_t>(given) > c.params.size())
    rt::py::raise_type_error(std::string(c.qualname) + "() takes " +
                             std::to_string(c.params.size()) + " positional arguments but " +
                             std::to_string(given) + " were given");
  nb::dict fields = kwargs.is_valid() ? nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr())) : nb::dict();
  Prepared p;
  p.method = c.method;
  CallOptions options = take_call_options(fields);

  std::string path = c.path;
  Py_ssize_t at = 0;
  for (const char* param : c.params) {
    nb::object v = at < given ? nb::object(nb::borrow(PyTuple_GET_ITEM(args.ptr(), at))) : take(fields, param);
    ++at;
    if (!v.is_valid())
      rt::py::raise_type_error(std::string(c.qualname) + "() missing 1 required positional argument: '" +
                               param + "'");
    rt::py::text_argument(v, param);
    std::string placeholder = std::string("{") + param + "}";
    path.replace(path.find(placeholder), placeholder.size(), providers::path_segment(v, param));
  }

  rt::http::Pairs headers, query;
  if (c.beta) {
    std::string betas;
    if (nb::object v = take(fields, "betas"); v.is_valid() && !v.is_none()) {
      for (nb::handle b : v) {
        if (!betas.empty()) betas += ',';
        betas += rt::py::str(b);
      }
    }
    if (c.extra_beta) betas += betas.empty() ? c.extra_beta : std::string(",") + c.extra_beta;
    if (!betas.empty()) headers.emplace_back("anthropic-beta", std::move(betas));
    if (nb::object v = take(fields, "user_profile_id"); v.is_valid() && !v.is_none())
      headers.emplace_back("anthropic-user-profile-id", rt::py::text_argument(v, "user_profile_id"));
    query.emplace_back("beta", "true");
  }
  if (nb::object v = take(fields, "workspace_id"); v.is_valid() && !v.is_none())
    headers.emplace_back("anthropic-workspace-id", rt::py::text_argument(v, "workspace_id"));
  for (auto& [n, v] : options.extra_headers) set_pair(headers, std::move(n), std::move(v), true);
  for (auto& [n, v] : options.extra_query) set_pair(query, std::move(n), std::move(v), false);
  options.extra_headers = std::move(headers);
  options.extra_query = std::move(query);

  for (nb::handle key : fields.keys()) {
    if (!PyUnicode_Check(key.ptr()) || !listed(c.fields, nb::cast<std::string_view>(key)))
      unexpected_keyword(c.qualname, key);
  }
  for (const char* r : c.required)
    if (!PyDict_GetItemString(fields.ptr(), r))
      rt::py::raise_type_error(std::string(c.qualname) + "() missing 1 required keyword-only argument: '" +
                               r + "'");
  if (c.stream) {
    fields["stream"] = nb::bool_(true);
    p.stream = true;
  } else if (PyObject* s = PyDict_GetItemString(fields.ptr(), "stream")) {
    int truth = PyObject_IsTrue(s);
    if (truth < 0) throw nb::python_error();
    p.stream = truth == 1;
  }
  switch (c.body) {
    case Body::None:
      break;
    case Body::Json:
      p.body = request_body(fields, options.extra_body);
      p.has_body = true;
      break;
    case Body::Query:
      for (auto [k, v] : fields)
        if (!v.is_none()) p.query.emplace_back(nb::cast<std::string>(k), query_value(v));
      break;
    case Body::Multipart:
      for (auto [k, v] : fields) {
        std::string key = nb::cast<std::string>(k);
        if (key == "file") {
          p.files.push_back(file_part(v, "file"));
        } else if (key == "files") {
          for (nb::handle f : v) p.files.push_back(file_part(f, "files[]"));
        } else if (PyUnicode_Check(v.ptr())) {
          p.form.emplace_back(key, nb::cast<std::string>(v));
        } else if (!v.is_none()) {
          p.form.emplace_back(key, rt::json::dumps(v));
        }
      }
      break;
  }
  p.reply = c.reply;
  p.path = std::move(path);
  p.options = std::move(options);
  return p;
}

ClientSettings settings_from(nb::handle kwargs) {
  static constexpr const char* kQual = "AsyncAnthropic.__init__";
  nb::handle api_key, auth_token, base_url, timeout, max_retries, default_headers, default_query,
      http_client;
  read_keywords(kwargs, kQual,
                {{"api_key", &api_key}, {"auth_token", &auth_token}, {"base_url", &base_url},
                 {"timeout", &timeout}, {"max_retries", &max_retries}, {"default_headers", &default_headers},
                 {"default_query", &default_query}, {"http_client", &http_client}});
  std::optional<std::string> key = text_or_env(api_key, "api_key", "ANTHROPIC_API_KEY");
  std::optional<std::string> token = text_or_env(auth_token, "auth_token", "ANTHROPIC_AUTH_TOKEN");
  std::string base = base_url.is_valid() && !base_url.is_none()
                         ? rt::py::str(base_url)
                         : env_text("ANTHROPIC_BASE_URL").value_or(kDefaultBaseUrl);
  if (base.empty() || base.back() != '/') base += '/';
  check_client_options(max_retries, http_client);

  ClientSettings s;
  s.base_url = std::move(base);
  s.headers.emplace_back("Accept", "application/json");
  s.headers.emplace_back("anthropic-version", kVersion);
  if (key) s.headers.emplace_back("X-Api-Key", *key);
  if (token) s.headers.emplace_back("Authorization", "Bearer " + *token);
  if (default_headers.is_valid() && !default_headers.is_none())
    for (auto& [n, v] : text_pairs(default_headers, "default_headers")) set_pair(s.headers, n, v, true);
  if (default_query.is_valid() && !default_query.is_none()) s.query = text_pairs(default_query, "default_query");
  // The library's default: 10 minutes to read, 5 seconds to connect.
  s.timeout = timeout.is_valid() ? timeout_argument(timeout) : Timeout{5.0, 600.0};
  s.http_client = http_client.is_valid() ? nb::borrow(http_client) : nb::none();
  s.errors_module = kErrors;
  return s;
}

ApiClient& open_api(nb::handle client) {
  ApiClient* api = api_of(client);
  if (!api) rt::py::raise_type_error("not an AsyncAnthropic client");
  check_open(api->closed());
  return *api;
}

providers::Call to_call(Prepared&& p) {
  providers::Call c;
  c.method = std::move(p.method);
  c.path = std::move(p.path);
  if (p.has_body) c.json = std::move(p.body);
  c.query = std::move(p.query);
  c.form = std::move(p.form);
  c.files = std::move(p.files);
  c.reply = p.stream ? Reply::Stream : p.reply;
  if (c.reply == Reply::Binary) c.headers.emplace_back("Accept", "application/binary");
  return c;
}

rt::coro::Task<nb::object> perform(ApiClient& api, Prepared call) {
  check_auth(api.settings());
  CallOptions options = std::move(call.options);
  co_return co_await api.send(to_call(std::move(call)), std::move(options));
}

rt::coro::Task<Event> send(ApiClient& api, Prepared call) {
  check_auth(api.settings());
  nb::object reply = co_await api.send(std::move(call.method), std::move(call.path), std::move(call.body),
                                       std::move(call.options), false, Framing::Sse);
  co_return reply_element(reply);
}

// --- the message stream ------------------------------------------------------------

MessageStream::MessageStream(nb::object events) : events_(std::move(events)) {}

int MessageStream::traverse(visitproc visit, void* arg) const {
  Py_VISIT(events_.ptr());
  return 0;
}

void MessageStream::clear() { events_.reset(); }

rt::coro::Task<void> MessageStream::close() {
  if (EventStream* s = as_event_stream(events_)) co_await s->close();
}

rt::coro::Task<std::optional<Event>> MessageStream::next() {
  EventStream* s = as_event_stream(events_);
  if (!s) co_return std::nullopt;
  for (;;) {
    const rt::base::SseEvent* e = co_await s->next();
    if (!e) co_return std::nullopt;
    if (e->data.empty()) continue;
    DocRef doc = parse_native(e->data);
    std::string name = e->event == "message" ? std::string(text_member(doc->root(), "type")) : e->event;
    if (name == "error") raise_error(event_error(doc, s->response()));
    if (name == "message_start" || name == "message_delta" || name == "message_stop" ||
        name == "content_block_start" || name == "content_block_delta" ||
        name == "content_block_stop")
      co_return handle(name, std::move(doc));
    // "ping" and event kinds the API may add later carry nothing to accumulate.
  }
}

MessageStream::Block& MessageStream::block_at(rt::json::Element event) {
  auto index = member(event, "index");
  if (index && index->is_int64()) {
    long long i = index->get_int64().value_unsafe();
    auto it = blocks_.find(i);
    if (it != blocks_.end()) return it->second;
    if (std::find(forgotten_.begin(), forgotten_.end(), i) != forgotten_.end()) {
      forgotten_block_ = Block{std::string(), nullptr, Kind::Forgotten};
      return forgotten_block_;
    }
  }
  raise_error(incomplete("The message stream sent an event for a content block that never started."));
}

Event MessageStream::handle(const std::string& name, DocRef doc) {
  rt::json::Element root = doc->root();
  if (name == "message_start") {
    auto message = member(root, "message");
    if (!message || !message->is_object())
      raise_error(incomplete("The message stream's message_start event holds no message."));
    message_ = json_of(message);
    blocks_.clear();
    forgotten_.clear();
    delta_.clear();
    usage_.clear();
    final_.reset();
    return {doc, root};
  }
  if (!message_) raise_error(incomplete("The message stream sent " + name + " before message_start."));
  if (name == "content_block_start") {
    auto index = member(root, "index");
    auto start = member(root, "content_block");
    if (!index || !index->is_int64() || !start || !start->is_object())
      raise_error(incomplete("The message stream sent a content_block_start without its block."));
    Block b;
    b.json = json_of(start);
    std::string_view type = text_member(*start, "type");
    b.kind = type == "text"                                                          ? Kind::Text
             : type == "thinking"                                                    ? Kind::Thinking
             : type == "tool_use" || type == "server_tool_use" || type == "mcp_tool_use" ? Kind::ToolUse
             : type == "compaction"                                                  ? Kind::Compaction
                                                                                     : Kind::Other;
    blocks_[index->get_int64().value_unsafe()] = std::move(b);
    return {doc, root};
  }
  if (name == "content_block_delta") {
    Block& b = block_at(root);
    auto delta = member(root, "delta");
    if (!delta) return {doc, root};
    std::string_view type = text_member(*delta, "type");
    auto grow = [&](std::optional<std::string> Growth::*slot, std::string_view field) {
      std::optional<std::string>& s = grown(b).*slot;
      if (!s) s = std::string(text_member(reparsed(b.json), field));
      *s += text_member(*delta, field);
    };
    if (type == "text_delta") {
      if (b.kind == Kind::Text) grow(&Growth::text, "text");
    } else if (type == "input_json_delta") {
      if (b.kind == Kind::ToolUse) {
        std::optional<std::string>& input = grown(b).input;
        // A finished block's arguments go on from its JSON as they stood.
        if (!input) input = b.finished_input ? json_of(member(reparsed(b.json), "input")) : std::string();
        *input += text_member(*delta, "partial_json");
      }
    } else if (type == "citations_delta") {
      if (b.kind == Kind::Text) grown(b).citations.push_back(json_of(member(*delta, "citation")));
    } else if (type == "thinking_delta") {
      if (b.kind == Kind::Thinking) grow(&Growth::thinking, "thinking");
    } else if (type == "signature_delta") {
      if (b.kind == Kind::Thinking) grown(b).signature = std::string(text_member(*delta, "signature"));
    } else if (type == "compaction_delta") {
      if (b.kind == Kind::Compaction) {
        grown(b).content = json_of(member(*delta, "content"));
        grown(b).encrypted = json_of(member(*delta, "encrypted_content"));
      }
    }
    return {doc, root};
  }
  if (name == "content_block_stop") {
    Block& b = block_at(root);
    if (b.kind == Kind::Forgotten) return {doc, root};
    if (forget_finished_) {
      Event stop = with_member(root, "content_block", block_json(b));
      long long i = member(root, "index")->get_int64().value_unsafe();
      blocks_.erase(i);
      forgotten_.push_back(i);
      return stop;
    }
    if (b.grown) {
      std::string finished = block_json(b);
      b.finished_input = b.grown->input && !b.grown->input->empty();
      b.grown.reset();
      finished.shrink_to_fit();
      b.json = std::move(finished);
    }
    return with_member(root, "content_block", b.json);
  }
  if (name == "message_delta") {
    auto delta = member(root, "delta");
    rt::json::Element d = delta ? *delta : root;
    for (const char* k : {"stop_reason", "stop_sequence", "stop_details"})
      set_member(delta_, k, json_of(delta ? member(d, k) : std::nullopt));
    if (auto v = delta ? member(d, "container") : std::nullopt) set_member(delta_, "container", json_of(v));
    for (const char* k : {"context_management", "input_transformations"})
      if (auto v = member(root, k)) set_member(delta_, k, json_of(v));
    if (auto usage = member(root, "usage")) {
      set_member(usage_, "output_tokens", json_of(member(*usage, "output_tokens")));
      // Counts on a message_delta are running totals; absent ones keep the start's value.
      for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                            "server_tool_use", "output_tokens_details", "iterations", "fallback_credit"})
        if (auto v = member(*usage, k)) set_member(usage_, k, json_of(v));
    }
    return {doc, root};
  }
  // message_stop
  // Kept as text: the event's document goes back to the parser once the event is read.
  final_ = message_json();
  final_->shrink_to_fit();
  return with_member(root, "message", *final_);
}

Event MessageStream::final_message() const {
  DocRef doc = parse_native(*final_);
  return {doc, doc->root()};
}

MessageStream::Growth& MessageStream::grown(Block& b) {
  if (!b.grown) b.grown = std::make_unique<Growth>();
  return *b.grown;
}

std::string MessageStream::block_json(const Block& b) const {
  if (!b.grown) return b.json;
  const Growth& g = *b.grown;
  std::vector<std::pair<std::string, std::string>> replaced;
  auto put = [&](const char* name, const std::optional<std::string>& text) {
    if (!text) return;
    std::string s;
    append_string(s, *text);
    replaced.emplace_back(name, std::move(s));
  };
  put("text", g.text);
  put("thinking", g.thinking);
  put("signature", g.signature);
  if (g.input && !g.input->empty()) {
    try {
      rt::json::parse(*g.input);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      rt::py::raise_value_error(
          "Unable to parse tool parameter JSON from model. Please retry your request or adjust "
          "your prompt. Error: " + rt::py::str(e.value()) + ". JSON: " + *g.input);
    }
    replaced.emplace_back("input", *g.input);
  }
  rt::json::Element start = reparsed(b.json);
  if (!g.citations.empty()) {
    std::string list = "[";
    bool first = true;
    auto earlier = member(start, "citations");
    simdjson::dom::array given;
    if (earlier && earlier->is_array()) given = earlier->get_array().value_unsafe();
    if (earlier && earlier->is_array())
      for (rt::json::Element c : given) {
        if (!first) list += ',';
        first = false;
        rt::json::append(list, c);
      }
    for (const std::string& c : g.citations) {
      if (!first) list += ',';
      first = false;
      list += c;
    }
    list += ']';
    replaced.emplace_back("citations", std::move(list));
  }
  if (g.content) replaced.emplace_back("content", *g.content);
  if (g.encrypted) replaced.emplace_back("encrypted_content", *g.encrypted);
  return merged_object(start, replaced);
}

std::string MessageStream::message_json() const {
  std::vector<std::pair<std::string, std::string>> replaced = delta_;
  std::string content = "[";
  bool first = true;
  for (auto& [index, b] : blocks_) {
    if (!first) content += ',';
    first = false;
    content += block_json(b);
  }
  content += ']';
  replaced.emplace_back("content", std::move(content));
  rt::json::Element message = reparsed(*message_);
  if (auto usage = member(message, "usage"); usage || !usage_.empty())
    replaced.emplace_back("usage", merged_object(usage ? *usage : rt::json::Element(), usage_));
  return merged_object(message, replaced);
}

// --- the Python face ------------------------------------------------------------------

namespace {

struct AnthropicClient {
  std::unique_ptr<ApiClient> api;
  nb::object api_key, auth_token, timeout;
  long max_retries = 2;
};

struct Resource {
  nb::object client;
};
struct AsyncBeta : Resource {};
struct AsyncBetaMessages : Resource {};
struct AsyncModels : Resource {};

// `client.beta.messages.stream(...)`: entering sends the request and gives the stream;
// leaving closes it.
struct StreamManager {
  nb::object client;
  std::optional<Prepared> call;
  nb::object stream;
};

int manager_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  StreamManager* m = nb::inst_ptr<StreamManager>(self);
  Py_VISIT(m->client.ptr());
  Py_VISIT(m->stream.ptr());
  return 0;
}

int manager_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  StreamManager* m = nb::inst_ptr<StreamManager>(self);
  m->client.reset();
  m->stream.reset();
  return 0;
}

PyType_Slot manager_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(manager_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(manager_clear)},
    {0, nullptr},
};

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<MessageStream>(self)->traverse(visit, arg);
}

int stream_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<MessageStream>(self)->clear();
  return 0;
}

PyType_Slot stream_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {0, nullptr},
};


rt::coro::Task<nb::object> run(nb::object client, Prepared call) {
  ApiClient& api = open_api(client);
  if (call.stream) {
    check_auth(api.settings());
    co_return co_await api.send(std::move(call.method), std::move(call.path), std::move(call.body),
                                std::move(call.options), true, Framing::Sse);
  }
  Event e = co_await send(api, std::move(call));
  co_return rt::json::wire_value(e.first, e.second);
}

nb::object call(const Call& c, nb::handle client, const nb::args& args, const nb::kwargs& kwargs) {
  Prepared p = prepare(c, args, kwargs);
  open_api(client);
  return rt::coro::to_python(run(nb::borrow(client), std::move(p)), std::string(kModule) + "." + c.qualname);
}

MessageStream& stream_of(nb::handle self) { return nb::cast<MessageStream&>(self); }

rt::coro::Task<nb::object> stream_anext(nb::object self) {
  std::optional<Event> e = co_await stream_of(self).next();
  if (!e) stop_async_iteration();
  co_return rt::json::wire_value(e->first, e->second);
}

rt::coro::Task<nb::object> stream_final(nb::object self) {
  MessageStream& s = stream_of(self);
  while (co_await s.next()) {
  }
  if (!s.finished()) raise_error(incomplete("The message stream ended before its message_stop event."));
  auto [doc, message] = s.final_message();
  co_return rt::json::wire_value(doc, message);
}

rt::coro::Task<nb::object> stream_close(nb::object self) {
  co_await stream_of(self).close();
  co_return nb::none();
}

rt::coro::Task<nb::object> manager_enter(nb::object self) {
  StreamManager& m = nb::cast<StreamManager&>(self);
  if (!m.call) rt::py::raise_type_error("a message stream can be entered only once");
  Prepared p = std::move(*m.call);
  m.call.reset();
  m.stream = co_await open_stream(open_api(m.client), std::move(p));
  co_return m.stream;
}

rt::coro::Task<nb::object> manager_exit(nb::object self) {
  StreamManager& m = nb::cast<StreamManager&>(self);
  if (m.stream.is_valid()) co_await stream_of(m.stream).close();
  co_return nb::none();
}

rt::coro::Task<nb::object> enter(nb::object self) { co_return self; }

template <class R>
nb::object view(nb::handle client) {
  return nb::cast(R{{nb::borrow(client)}});
}

void construct(AnthropicClient* self, const nb::args& args, const nb::kwargs& kwargs) {
  if (PyTuple_GET_SIZE(args.ptr()))
    rt::py::raise_type_error("AsyncAnthropic.__init__() takes 0 positional arguments but " +
                             std::to_string(PyTuple_GET_SIZE(args.ptr())) + " were given");
  ClientSettings s = settings_from(kwargs);
  auto get = [&](const char* k) -> nb::object {
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), k);
    return v ? nb::borrow(v) : nb::none();
  };
  nb::object key = get("api_key"), token = get("auth_token");
  if (key.is_none())
    if (auto v = env_text("ANTHROPIC_API_KEY")) key = nb::str(v->c_str());
  if (token.is_none())
    if (auto v = env_text("ANTHROPIC_AUTH_TOKEN")) token = nb::str(v->c_str());
  nb::object timeout = PyDict_GetItemString(kwargs.ptr(), "timeout") ? get("timeout")
                                                                      : nb::object(nb::float_(600.0));
  nb::object retries = get("max_retries");  // kept for callers; the client itself never retries
  new (self) AnthropicClient{std::make_unique<ApiClient>(std::move(s)), key, token, timeout,
                             retries.is_none() ? 2 : nb::cast<long>(retries)};
}

}  // namespace

ApiClient* api_of(nb::handle client) {
  if (!nb::inst_check(client) || !nb::isinstance<AnthropicClient>(client)) return nullptr;
  return nb::inst_ptr<AnthropicClient>(client)->api.get();
}

rt::coro::Task<nb::object> open_stream(ApiClient& api, Prepared call) {
  check_auth(api.settings());
  nb::object events = co_await api.send(std::move(call.method), std::move(call.path),
                                        std::move(call.body), std::move(call.options), true,
                                        Framing::Sse);
  co_return nb::cast(MessageStream(std::move(events)), nb::rv_policy::move);
}

MessageStream* as_message_stream(nb::handle h) {
  if (!nb::inst_check(h) || !nb::isinstance<MessageStream>(h)) return nullptr;
  return nb::inst_ptr<MessageStream>(h);
}

}  // namespace inference::providers::anthropic

namespace inference::providers {

void init_anthropic_client() {
  using namespace anthropic;
  nb::module_ m = rt::py::define_module(kModule, "The Anthropic Messages API client, over our transport.");
  const std::string q = std::string(kModule) + ".";

  bind_beta_resources(m);
  nb::class_<MessageStream>(m, "AsyncMessageStream",
                            "A streamed message: iterate it for its events, accumulated.",
                            nb::type_slots(stream_slots))
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", rt::coro::async_fn(q + "AsyncMessageStream.__anext__", stream_anext))
      .def("get_final_message", rt::coro::async_fn(q + "AsyncMessageStream.get_final_message", stream_final),
           "Reads the rest of the stream; the accumulated message.")
      .def("close", rt::coro::async_fn(q + "AsyncMessageStream.close", stream_close),
           "Stops reading the stream and releases its connection.")
      .def("__aenter__", rt::coro::async_fn(q + "AsyncMessageStream.__aenter__", enter))
      .def("__aexit__", [q](nb::object self, nb::args) {
        return rt::coro::to_python(stream_close(std::move(self)), q + "AsyncMessageStream.__aexit__");
      })
      .def_prop_ro("response", [](const MessageStream& s) {
        EventStream* e = as_event_stream(s.events());
        return e ? nb::borrow(e->response()) : nb::none();
      }, "The HTTP response the events are read from.");

  nb::class_<StreamManager>(m, "AsyncMessageStreamManager",
                            "`async with client.beta.messages.stream(...) as stream`.",
                            nb::type_slots(manager_slots))
      .def("__aenter__", rt::coro::async_fn(q + "AsyncMessageStreamManager.__aenter__", manager_enter))
      .def("__aexit__", [q](nb::object self, nb::args) {
        return rt::coro::to_python(manager_exit(std::move(self)), q + "AsyncMessageStreamManager.__aexit__");
      });

  nb::class_<AsyncBetaMessages>(m, "AsyncMessages", "`client.beta.messages`.")
      .def("create", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(kMessagesCreate, nb::cast<AsyncBetaMessages&>(self).client, args, kwargs);
           }, "POST /v1/messages; a coroutine of the message, or of its raw event stream with stream=True.")
      .def("stream", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             nb::object client = nb::cast<AsyncBetaMessages&>(self).client;
             Prepared p = prepare(kMessagesStream, args, kwargs);
             open_api(client);
             return nb::cast(StreamManager{client, std::move(p), nb::object()}, nb::rv_policy::move);
           }, "A streamed message: `async with` it for the accumulating event stream.")
      .def("count_tokens", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(kCountTokens, nb::cast<AsyncBetaMessages&>(self).client, args, kwargs);
           }, "POST /v1/messages/count_tokens; a coroutine of the count.")
      .def_prop_ro("batches", [](const AsyncBetaMessages& r) { return beta_resource("batches", r.client); });
  nb::class_<AsyncBeta>(m, "AsyncBeta", "`client.beta`.")
      .def_prop_ro("messages", [](const AsyncBeta& b) { return view<AsyncBetaMessages>(b.client); })
      .def_prop_ro("files", [](const AsyncBeta& b) { return beta_resource("files", b.client); })
      .def_prop_ro("skills", [](const AsyncBeta& b) { return beta_resource("skills", b.client); });
  nb::class_<AsyncModels>(m, "AsyncModels", "`client.models`.")
      .def("retrieve", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(kModelsRetrieve, nb::cast<AsyncModels&>(self).client, args, kwargs);
           }, "GET /v1/models/{model_id}; a coroutine of the model record.");

  nb::class_<AnthropicClient> client(m, "AsyncAnthropic", "Asynchronous client of the Anthropic API.");
  client.def("__init__", &construct)
      .def_prop_ro("api_key", [](const AnthropicClient& c) { return c.api_key; })
      .def_prop_ro("auth_token", [](const AnthropicClient& c) { return c.auth_token; })
      .def_prop_ro("base_url", [](const AnthropicClient& c) { return c.api->settings().base_url; })
      .def_prop_ro("timeout", [](const AnthropicClient& c) { return c.timeout; })
      .def_prop_ro("max_retries", [](const AnthropicClient& c) { return c.max_retries; })
      .def_prop_ro("beta", [](nb::handle self) { return view<AsyncBeta>(self); })
      .def_prop_ro("models", [](nb::handle self) { return view<AsyncModels>(self); });
  bind_lifecycle(client, {.qualname = q + "AsyncAnthropic.", .repr = "AsyncAnthropic"});
}

}  // namespace inference::providers
