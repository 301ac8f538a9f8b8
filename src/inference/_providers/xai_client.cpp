// ravu_inference._providers.xai: the xAI API client over our gRPC channel, with the
// construction arguments and call surface of xai-sdk's asynchronous client
// (`client.chat.create(...).sample()` / `.stream()`, `client.image.sample`,
// `client.models`), and its builders of messages and tools (`.chat`, `.tools`).
// Requests and replies are protobuf messages of our .proto files; Python sees
// read-only views. One channel per client; the file operations join it as `files`.
#include "inference/_providers/xai_client.h"

#include <cstdlib>
#include <optional>

#include "inference/_providers/client_args.h"
#include "inference/_providers/proto_view.h"
#include "inference/_providers/xai_chunks.h"
#include "inference/_providers/provider_errors.h"
#include "rt/base/stream_index.h"
#include "rt/py/module_tree.h"
#include <google/protobuf/descriptor.pb.h>
#include "xai/api/v1/chat.pb.h"
#include "xai/api/v1/image.pb.h"
#include "xai/api/v1/models.pb.h"

namespace inference::providers::xai {

namespace pb = google::protobuf;
using rt::coro::Task;

namespace {

constexpr const char* kModule = "ravu_inference._providers.xai";
// In seconds, 27 * 60 = 1620. It applies when the constructor's `timeout` is None, to unary calls
// and streams alike.
constexpr double kDefaultTimeout = 27 * 60;  // xai-sdk's
// xai-sdk's channel defaults: a ping after 30 s without a frame, calls in flight; its
// answer within 10 s, or the connection is given up.
constexpr double kKeepaliveTime = 30;
constexpr double kKeepaliveTimeout = 10;

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// Makes the exception object without raising it. The channel gets this function to build its
// errors with, and `chat_error_unparsable` raises what it returns, so a failed call and an
// unreadable reply reach Python through the same error path.
nb::object grpc_error(rt::grpc::Code code, std::string_view details) {
  return exceptions::providers::rpc_error(rt::base::grpc::code_name(code), details);
}

std::string json_dumps(nb::handle value) {
  // `constinit` guarantees that the static needs no code to run at start-up, so Python is not
  // touched before the first call.
  static constinit rt::py::Once dumps{[] { return rt::py::lookup("json.dumps"); }};
  return nb::cast<std::string>(dumps(value));
}

// The enum value named `prefix` + the upper-cased `value` ("low" -> EFFORT_LOW);
// xai-sdk's ValueError for another text.
int enum_value(const pb::EnumDescriptor* e, const char* prefix, nb::handle value, const char* what) {
  // A number is passed on without a look at the descriptor, which also lets members of the
  // `FormatType` IntEnum through. Python's bool is a subclass of int, so it is excluded by hand;
  // True would otherwise count as value 1.
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return nb::cast<int>(value);
  std::string name = prefix;
  // `std::toupper` is undefined for negative values, and a plain `char` of non-ASCII UTF-8 text
  // may be one, hence the cast to unsigned.
  if (PyUnicode_Check(value.ptr()))
    for (char c : nb::cast<std::string>(value)) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const pb::EnumValueDescriptor* v = PyUnicode_Check(value.ptr()) ? e->FindValueByName(name) : nullptr;
  // A name that leads to value 0 is refused like an unknown one, because this file reads 0 as "not
  // set", as `enum_name` does. A value that is neither text nor a number ends here too, with `v`
  // null.
  if (!v || v->number() == 0)
    rt::py::raise_value_error(std::string("Invalid ") + what + ": " + rt::py::str(value) + ".");
  return v->number();
}

// The reverse of `enum_value`, without taking off the prefix. Value 0 gives an empty string, and a
// number the descriptor does not know gives its digits, so a value added by the server later on
// still shows up instead of failing.
std::string enum_name(const pb::EnumDescriptor* e, int number) {
  if (number == 0) return "";
  const pb::EnumValueDescriptor* v = e->FindValueByNumber(number);
  return v ? v->name() : std::to_string(number);
}

}  // namespace

// --- client --------------------------------------------------------------------------

Client::Client(rt::grpc::ChannelOptions options, rt::http::Pairs metadata, double timeout)
    : channel(std::make_unique<rt::grpc::Channel>(std::move(options), &grpc_error)),
      metadata(std::move(metadata)),
      timeout(timeout) {}

// `request` is a reference inside a coroutine, so the message must live until the body has been
// serialized. The callers here await the task at once and keep the message in their own frame or
// in an object they hold.
Task<std::string> Client::unary(std::string method, const pb::Message& request) {
  std::string body;
  request.SerializeToString(&body);
  co_return co_await channel->unary(std::move(method), std::move(body), metadata, timeout);
}

// Sends one request message and gives the open call, from which the replies are then read one by
// one. The rule on the lifetime of `request` is the same as in `unary`.
Task<std::unique_ptr<rt::grpc::Call>> Client::stream(std::string method, const pb::Message& request) {
  std::vector<std::string> messages(1);
  request.SerializeToString(&messages[0]);
  co_return co_await channel->start(std::move(method), std::move(messages), metadata, timeout);
}

namespace {

// "host" gets grpcio's default port.
std::string target_of(std::string host) {
  // "api.x.ai" becomes "api.x.ai:443", and "localhost:50051" stays as it is.
  if (host.find(':') == std::string::npos) host += ":443";
  return host;
}

// Fills the channel options and the call metadata, then builds the Client in place. The key comes
// from `api_key`, or from XAI_API_KEY when that is None or empty; with neither, construction
// fails. The two management arguments are accepted so that calls written for xai-sdk fit, but they
// have no effect here.
void construct(Client* self, nb::handle api_key, nb::handle management_api_key, nb::handle api_host,
               nb::handle management_api_host, nb::handle metadata, nb::handle channel_options,
               nb::handle timeout, bool use_insecure_channel) {
  (void)management_api_key;
  (void)management_api_host;
  std::string key = api_key.is_none() ? "" : rt::py::text_argument(api_key, "api_key");
  if (key.empty())
    if (const char* env = std::getenv("XAI_API_KEY")) key = env;
  if (key.empty())
    exceptions::providers::raise_missing_api_key(
        "Trying to read the xAI API key from the XAI_API_KEY environment variable but it doesn't exist.",
        "api_key", "XAI_API_KEY");
  rt::grpc::ChannelOptions o;
  std::string host = rt::py::text_argument(api_host, "api_host");
  // The test includes the colon: "localhost:50051" gets a plain-text channel, while a bare
  // "localhost" stays on TLS and gets port 443. It looks at the host as given, before `target_of`
  // adds a port.
  o.secure = !use_insecure_channel && !host.starts_with("localhost:");
  o.target = target_of(host);
  o.user_agent = "ravu-inference xai-client";
  o.keepalive_time = kKeepaliveTime;
  o.keepalive_timeout = kKeepaliveTimeout;
  // Runs after the defaults above are set, so that the caller's options replace them. A name given
  // twice takes its last value.
  if (!channel_options.is_none()) {
    for (nb::handle pair : channel_options) {
      if (nb::len(pair) != 2) rt::py::raise_type_error("channel_options must hold (name, value) pairs");
      std::string name = rt::py::text_argument(pair[0], "channel option name");
      auto limit = [&](size_t& slot) {
        long n = nb::cast<long>(pair[1]);
        // A negative number means no limit: -1 becomes SIZE_MAX, while 4194304 is taken as that
        // many bytes.
        slot = n < 0 ? SIZE_MAX : static_cast<size_t>(n);
      };
      // Milliseconds, as grpcio takes them: INT_MAX (or nothing above 0) turns pings off.
      auto millis = [&](double& slot, bool zero_is_off) {
        long long n = nb::cast<long long>(pair[1]);
        // 20000 gives 20 seconds. A 0 turns the keepalive time off (slot 0), but for the keepalive
        // timeout, where `zero_is_off` is false, it is raised to 1 ms, or 0.001 seconds. The upper
        // bound is tested first, so INT_MAX gives 0 for both options.
        if (n >= INT32_MAX || (n <= 0 && zero_is_off)) slot = 0;
        else slot = static_cast<double>(std::max(n, 1LL)) / 1000;
      };
      if (name == "grpc.max_receive_message_length") limit(o.max_receive);
      else if (name == "grpc.max_send_message_length") limit(o.max_send);
      else if (name == "grpc.keepalive_time_ms") millis(o.keepalive_time, true);
      else if (name == "grpc.keepalive_timeout_ms") millis(o.keepalive_timeout, false);
      // Others (retries among them: we never retry) are accepted and ignored.
    }
  }
  // HTTP/2 wants header names in lower case, hence "authorization". The caller's metadata is added
  // after this pair and does not replace it.
  rt::http::Pairs pairs{{"authorization", "Bearer " + key}};
  if (!metadata.is_none())
    for (nb::handle pair : metadata)
      pairs.emplace_back(rt::py::text_argument(pair[0], "metadata key"),
                         rt::py::text_argument(pair[1], "metadata value"));
  double seconds = timeout.is_none() ? kDefaultTimeout : nb::cast<double>(timeout);
  // The conversions that can raise on a bad argument are done by now, so such an error leaves no
  // Client in the storage that nanobind provided.
  new (self) Client(std::move(o), std::move(pairs), seconds);
}

// --- replies -------------------------------------------------------------------------

using ResponseProto = xai_api::GetChatCompletionResponse;
using ChunkProto = xai_api::GetChatCompletionChunk;

}  // namespace

// The one rule for which outputs count as the answer: the role must be assistant, and the index
// must match when one is wanted. With `want` empty, assistant outputs of any index pass. Whole
// replies and chunks both use it, so a streamed text and the final `content` follow the same
// choice.
bool selected(int role, int32_t index, std::optional<int> want) {
  return role == xai_api::ROLE_ASSISTANT && (!want || index == *want);
}

// The loop does not stop at a match, so the last one wins: with no index set, that is the last
// assistant output of the reply. The result is null when nothing matches, and otherwise points
// into `proto`, so it must not outlive it or be kept while more chunks are folded in.
const xai_api::CompletionOutput* Response::choice() const {
  const xai_api::CompletionOutput* out = nullptr;
  for (const auto& o : proto->outputs())
    if (selected(o.message().role(), o.index(), index)) out = &o;
  return out;
}

// Turns the plain C++ index error of `fold_chunk` into the Python error for an unusable reply. The
// indexes are tested before anything is written, so the response still holds what the earlier
// chunks added up to.
void Response::process_chunk(const ChunkProto& chunk) {
  try {
    fold_chunk(*proto, chunk);
  } catch (const rt::base::StreamIndexError& e) {
    exceptions::providers::raise_unusable_reply(e.what(), std::to_string(e.index));
  }
}

namespace {

// `_choice`: the selected output, with its finish reason by name.
struct Choice {
  // Shares ownership of the whole reply, because `output` is a bare pointer into it. Python may
  // keep a Choice after the Response is gone.
  std::shared_ptr<const ResponseProto> root;
  const xai_api::CompletionOutput* output;
};

std::string finish_reason_name(int value) {
  return enum_name(xai_api::FinishReason_descriptor(), value);
}

// `out` is passed by value, but an nb::list is a reference to a Python list, so the views land in
// the caller's list; some callers below rely on that and ignore the return value. The default is
// made anew for each call, as C++ default arguments are, so calls do not share a list.
nb::list views_of_tool_calls(const std::shared_ptr<const pb::Message>& root,
                             const pb::RepeatedPtrField<xai_api::ToolCall>& calls, nb::list out = nb::list()) {
  for (const auto& t : calls) out.append(proto::view(root, t));
  return out;
}

// The getters hand out views together with the shared pointer to the message they lie in, so that
// a part of a reply remains readable after the object it came from has been dropped. Getters built
// on `choice()` must handle its null.
void bind_replies(nb::module_& m) {
  nb::class_<Choice>(m, "CompletionOutput", "The selected output of a chat response.")
      .def_prop_ro("finish_reason", [](const Choice& c) { return finish_reason_name(c.output->finish_reason()); })
      .def_prop_ro("index", [](const Choice& c) { return c.output->index(); })
      .def_prop_ro("message", [](const Choice& c) { return proto::view(c.root, c.output->message()); });

  nb::class_<Response>(m, "Response", "A chat response: its selected assistant output and the whole reply.")
      .def_prop_ro("proto", [](const Response& r) { return proto::view(r.proto, *r.proto); })
      .def_prop_ro("id", [](const Response& r) { return r.proto->id(); })
      .def_prop_ro("model", [](const Response& r) { return r.proto->model(); })
      .def_prop_ro("content", [](const Response& r) {
        const auto* c = r.choice();
        return c ? c->message().content() : std::string();
      })
      .def_prop_ro("reasoning_content", [](const Response& r) {
        const auto* c = r.choice();
        return c ? c->message().reasoning_content() : std::string();
      })
      .def_prop_ro("finish_reason", [](const Response& r) {
        const auto* c = r.choice();
        // With no selected output the value is 0, which `enum_name` turns into an empty string, so
        // the property is text in either case.
        return finish_reason_name(c ? c->finish_reason() : 0);
      })
      .def_prop_ro("_choice", [](const Response& r) -> nb::object {
        const auto* c = r.choice();
        if (!c) return nb::none();
        return nb::cast(Choice{r.proto, c});
      })
      .def_prop_ro("tool_calls", [](const Response& r) {
        // Goes over all assistant outputs, whatever index the response selects, unlike `content`,
        // which reads a single one.
        nb::list out;
        for (const auto& o : r.proto->outputs())
          if (o.message().role() == xai_api::ROLE_ASSISTANT) views_of_tool_calls(r.proto, o.message().tool_calls(), out);
        return out;
      })
      .def_prop_ro("tool_outputs", [](const Response& r) {
        // Results of tools are outputs of their own with the tool role. `choice()` passes over
        // them, so this is where they can be read.
        nb::list out;
        for (const auto& o : r.proto->outputs())
          if (o.message().role() == xai_api::ROLE_TOOL) out.append(proto::view(r.proto, o));
        return out;
      })
      .def_prop_ro("citations", [](const Response& r) {
        nb::list out;
        for (const auto& c : r.proto->citations()) out.append(text(c));
        return out;
      })
      .def_prop_ro("usage", [](const Response& r) { return proto::view(r.proto, r.proto->usage()); })
      .def("__repr__", [](const Response& r) { return "<xai Response id=" + rt::py::quoted(r.proto->id()) + ">"; });

  nb::class_<ChunkChoice>(m, "CompletionOutputChunk", "One output's delta in a chunk.")
      .def_prop_ro("content", [](const ChunkChoice& c) { return c.output->delta().content(); })
      .def_prop_ro("reasoning_content", [](const ChunkChoice& c) { return c.output->delta().reasoning_content(); })
      .def_prop_ro("tool_calls", [](const ChunkChoice& c) { return views_of_tool_calls(c.root, c.output->delta().tool_calls()); })
      .def_prop_ro("finish_reason", [](const ChunkChoice& c) { return c.output->finish_reason(); });

  nb::class_<Chunk>(m, "Chunk", "A streamed chunk: the deltas of the selected assistant outputs.")
      .def_prop_ro("proto", [](const Chunk& c) { return proto::view(c.proto, *c.proto); })
      .def_prop_ro("choices", [](const Chunk& c) {
        // Each choice pairs the address of an output with the chunk's shared pointer, which keeps
        // that address valid.
        nb::list out;
        for (const auto& o : c.proto->outputs())
          if (selected(o.delta().role(), o.index(), c.index)) out.append(nb::cast(ChunkChoice{c.proto, &o}));
        return out;
      })
      .def_prop_ro("content", [](const Chunk& c) {
        // Joins the deltas of the selected outputs in the order the chunk lists them: two of them
        // with "a" and "b" give "ab". With an index set, other outputs are left out, and a chunk
        // without a match gives an empty string.
        std::string out;
        for (const auto& o : c.proto->outputs())
          if (selected(o.delta().role(), o.index(), c.index)) out += o.delta().content();
        return out;
      })
      .def_prop_ro("reasoning_content", [](const Chunk& c) {
        std::string out;
        for (const auto& o : c.proto->outputs())
          if (selected(o.delta().role(), o.index(), c.index)) out += o.delta().reasoning_content();
        return out;
      })
      .def_prop_ro("tool_calls", [](const Chunk& c) {
        nb::list out;
        for (const auto& o : c.proto->outputs())
          if (selected(o.delta().role(), o.index(), c.index)) views_of_tool_calls(c.proto, o.delta().tool_calls(), out);
        return out;
      })
      .def_prop_ro("citations", [](const Chunk& c) {
        nb::list out;
        for (const auto& s : c.proto->citations()) out.append(text(s));
        return out;
      })
      .def_prop_ro("usage", [](const Chunk& c) { return proto::view(c.proto, c.proto->usage()); });
}

}  // namespace

// --- chat ----------------------------------------------------------------------------

namespace {

// gRPC paths have the form /package.Service/Method. The first answers with one whole reply, the
// second with a stream of chunks.
constexpr const char* kCompletion = "/xai_api.Chat/GetCompletion";
constexpr const char* kCompletionChunk = "/xai_api.Chat/GetCompletionChunk";

// Puts one keyword of `create` into the request. Texts that stand for enum values, schema classes,
// `include`, `agent_count` and `reasoning_effort` are handled by name; what is left goes to the
// field of the same name through its descriptor. The order matters: a `tool_choice` or
// `response_format` that is not a text falls through to that last branch and is set as a message
// field.
void set_setting(xai_api::GetCompletionsRequest& r, const std::string& name, nb::handle value) {
  const pb::Descriptor* d = r.GetDescriptor();
  if (name == "tool_choice" && PyUnicode_Check(value.ptr())) {
    r.mutable_tool_choice()->set_mode(static_cast<xai_api::ToolMode>(
        enum_value(xai_api::ToolMode_descriptor(), "TOOL_MODE_", value, "tool mode")));
  } else if (name == "response_format" && PyUnicode_Check(value.ptr())) {
    r.mutable_response_format()->set_format_type(static_cast<xai_api::FormatType>(
        enum_value(xai_api::FormatType_descriptor(), "FORMAT_TYPE_", value, "response format")));
  } else if (name == "response_format" && PyType_Check(value.ptr()) && nb::hasattr(value, "model_json_schema")) {
    // A class with `model_json_schema`, as pydantic models have, is sent as its JSON schema in
    // text form. The PyType_Check wants the class itself; an instance goes on to the generic
    // branch.
    r.mutable_response_format()->set_format_type(xai_api::FORMAT_TYPE_JSON_SCHEMA);
    r.mutable_response_format()->set_schema(json_dumps(value.attr("model_json_schema")()));
  } else if (name == "reasoning_effort") {
    r.set_reasoning_effort(static_cast<xai_api::ReasoningEffort>(
        enum_value(xai_api::ReasoningEffort_descriptor(), "EFFORT_", value, "reasoning effort")));
  } else if (name == "include") {
    // The list given replaces what the field held and is not added to it.
    r.clear_include();
    for (nb::handle option : value)
      r.add_include(static_cast<xai_api::IncludeOption>(
          enum_value(xai_api::IncludeOption_descriptor(), "INCLUDE_OPTION_", option, "include option")));
  } else if (name == "agent_count" && PyLong_Check(value.ptr())) {
    long n = nb::cast<long>(value);
    // The request carries an enum and not the number itself, so a count without an enum value of
    // its own has to be refused: 4 and 16 pass, and 8 is a ValueError.
    if (n != 4 && n != 16) rt::py::raise_value_error("Invalid agent count: " + std::to_string(n) + ". Must be one of: [4, 16]");
    r.set_agent_count(n == 4 ? xai_api::AGENT_COUNT_4 : xai_api::AGENT_COUNT_16);
  } else if (name == "service_tier" && PyUnicode_Check(value.ptr())) {
    r.set_service_tier(static_cast<xai_api::ServiceTier>(
        enum_value(xai_api::ServiceTier_descriptor(), "SERVICE_TIER_", value, "service tier")));
  } else {
    const pb::FieldDescriptor* f = d->FindFieldByName(name);
    // `model` and `messages` are parameters of `create` in their own right, so as settings they
    // are refused like unknown names.
    if (!f || name == "model" || name == "messages")
      unexpected_keyword("create", nb::str(name.data(), name.size()));
    proto::set_field(r, f, value);
  }
}

// xai-sdk reads every output when server-side tools may add outputs of their own, or
// several answers are asked for.
std::optional<int> index_for(const xai_api::GetCompletionsRequest& r) {
  for (const auto& t : r.tools())
    if (!t.has_function()) return std::nullopt;
  if (r.has_n() && r.n() > 1) return std::nullopt;
  return 0;
}

// Builds the request and makes no call. The Chat that comes back holds the client's Python object,
// so the channel outlives the service object `create` was called on.
nb::object chat_create(nb::handle service, nb::handle model, nb::handle messages, nb::kwargs settings) {
  auto request = std::make_shared<xai_api::GetCompletionsRequest>();
  request->set_model(rt::py::text_argument(model, "model"));
  if (!messages.is_none()) proto::set_field(*request, request->GetDescriptor()->FindFieldByName("messages"), messages);
  for (auto [k, v] : settings) {
    // None means "not given": the field stays unset, and the name is not checked either.
    if (v.is_none()) continue;
    set_setting(*request, nb::cast<std::string>(k), v);
  }
  // Has to come after the settings, because it reads the `tools` and `n` they put into the
  // request. The index is fixed here; messages appended later do not change it.
  std::optional<int> index = index_for(*request);
  return nb::cast(Chat{nb::cast<ChatService&>(service).client, std::move(request), index});
}

// `self` sits in the coroutine's frame, so the reference to the Chat and its request stays good
// across the await. The Response takes over the Chat's index, so its properties read the output
// that `index_for` chose.
Task<nb::object> chat_sample(nb::object self) {
  Chat& chat = nb::cast<Chat&>(self);
  nb::object client = chat.client;  // held for the call
  chat.request->set_n(1);  // one answer, as xai-sdk's sample() asks
  std::string reply = co_await nb::cast<Client&>(client).unary(kCompletion, *chat.request);
  auto proto = std::make_shared<ResponseProto>();
  if (!proto->ParseFromString(reply)) chat_error_unparsable();
  co_return nb::cast(Response{std::move(proto), chat.index});
}

}  // namespace

// Raises an Internal status, the code gRPC itself uses for a reply that cannot be decoded. In
// spite of its name it serves image and model replies as well as chats.
void chat_error_unparsable() {
  rt::py::raise_instance(grpc_error(rt::grpc::Code::Internal, "Could not parse the reply message"));
}

// Gives the next chunk, or null at the end. The call is opened by the first step and not by
// `stream()`, and the request is shared with the Chat, so a message appended before that first
// step is still sent.
Task<const ChunkProto*> ChatStream::next() {
  if (!call) call = co_await nb::cast<Client&>(client).stream(kCompletionChunk, *request);
  const std::string* message = co_await call->next();
  if (!message) {
    // Must be set together with dropping the call: with `call` empty, a further `next()` would
    // otherwise open a second stream and send the request again. `stream_anext` looks at this flag
    // before it asks for more.
    ended = true;
    call.reset();
    co_return nullptr;
  }
  auto chunk = std::make_shared<ChunkProto>();
  if (!chunk->ParseFromString(*message)) chat_error_unparsable();
  // The chunk is folded in before it becomes `last`, so a refused chunk raises here and `last`
  // still holds the one before it.
  nb::cast<Response&>(snapshot).process_chunk(*chunk);
  last = std::move(chunk);
  // The bare pointer is kept alive by `last`, which the next step replaces. A caller that needs
  // the chunk for longer copies the shared pointer, as `stream_anext` does.
  co_return last.get();
}

namespace {

// Starts with an empty reply that grows as chunks arrive. The stream shares the client and the
// request with the Chat and takes over its index, so snapshot and chunks select the same outputs.
nb::object chat_stream(nb::handle self) {
  Chat& chat = nb::cast<Chat&>(self);
  chat.request->set_n(1);
  auto snapshot = std::make_shared<ResponseProto>();
  return nb::cast(ChatStream{chat.client, chat.request, chat.index,
                             nb::cast(Response{std::move(snapshot), chat.index})});
}

Task<nb::object> stream_anext(nb::object self) {
  ChatStream& s = nb::cast<ChatStream&>(self);
  // Keeps a finished stream finished: each later step raises StopAsyncIteration again without
  // touching the network.
  if (s.ended) stop_async_iteration();
  const ChunkProto* chunk = co_await s.next();
  if (!chunk) stop_async_iteration();
  // The first member is the same Response in each pair, so one kept from an early step shows the
  // later text too. The chunk is separate for each step and holds only its own deltas.
  co_return nb::make_tuple(s.snapshot, nb::cast(Chunk{s.last, s.index}));
}

// Adds one message to the request, which `sample()` and `stream()` then send. A Response is
// reduced to its selected output; other values are converted by `proto::assign`.
void chat_append(Chat& chat, nb::handle message) {
  if (nb::isinstance<Response>(message)) {
    // A response joins the conversation as the assistant's message.
    const Response& r = nb::cast<const Response&>(message);
    const xai_api::CompletionOutput* c = r.choice();
    xai_api::Message& m = *chat.request->add_messages();
    m.set_role(xai_api::ROLE_ASSISTANT);
    // Without a selected output the assistant message is still added, but stays empty.
    if (c) {
      m.add_content()->set_text(c->message().content());
      if (!c->message().reasoning_content().empty()) m.set_reasoning_content(c->message().reasoning_content());
      for (const auto& t : c->message().tool_calls()) *m.add_tool_calls() = t;
    }
    return;
  }
  proto::assign(*chat.request->add_messages(), message);
}

}  // namespace

// --- image and models ----------------------------------------------------------------

namespace {

// Holds the parsed reply as a shared pointer so that the `usage` view can outlive this object.
struct ImageResponse {
  std::shared_ptr<const xai_api::ImageResponse> proto;
};

// The arguments are owned objects and not handles, since a coroutine's frame must keep what it
// uses after a suspension. The texts are checked when the task runs, before anything is sent.
Task<nb::object> image_sample(nb::object self, nb::object prompt, nb::object model, nb::object image_url,
                              nb::object user, nb::object image_format) {
  ImageService& service = nb::cast<ImageService&>(self);
  nb::object client = service.client;
  xai_api::GenerateImageRequest r;
  r.set_prompt(rt::py::text_argument(prompt, "prompt"));
  r.set_model(rt::py::text_argument(model, "model"));
  if (!image_url.is_none()) r.mutable_image()->set_image_url(rt::py::text_argument(image_url, "image_url"));
  if (!user.is_none()) r.set_user(rt::py::text_argument(user, "user"));
  // Left out, the format asks for a URL, and `url` on the result is then the property to read;
  // `base64` raises when the reply has no such data.
  r.set_format(image_format.is_none()
                   ? xai_api::IMG_FORMAT_URL
                   : static_cast<xai_api::ImageFormat>(enum_value(xai_api::ImageFormat_descriptor(), "IMG_FORMAT_",
                                                                  image_format, "image format")));
  // One image is asked for, which is why ImageResponse reads the first image and no other.
  r.set_n(1);
  std::string reply = co_await nb::cast<Client&>(client).unary("/xai_api.Image/GenerateImage", r);
  auto proto = std::make_shared<xai_api::ImageResponse>();
  if (!proto->ParseFromString(reply)) chat_error_unparsable();
  co_return nb::cast(ImageResponse{std::move(proto)});
}

// One body for both model lookups. `Reply` must be the message type that `method` answers with;
// the two are paired up by hand in `init`, and the compiler does not check that they match.
template <class Reply>
Task<nb::object> get_model(nb::object self, nb::object name, const char* method) {
  nb::object client = nb::cast<ModelsService&>(self).client;
  xai_api::GetModelRequest r;
  r.set_name(rt::py::text_argument(name, "model"));
  std::string reply = co_await nb::cast<Client&>(client).unary(method, r);
  auto proto = std::make_unique<Reply>();
  if (!proto->ParseFromString(reply)) chat_error_unparsable();
  co_return proto::view(std::move(proto));
}

// Reading element 0 of an empty repeated field is not allowed, so a reply without images becomes a
// ValueError here. The reference lies in `r` and is good as long as it lives.
const xai_api::GeneratedImage& first_image(const ImageResponse& r) {
  if (r.proto->images_size() == 0) rt::py::raise_value_error("The image response holds no image.");
  return r.proto->images(0);
}

}  // namespace

// --- builders ------------------------------------------------------------------------

namespace {

// A message of `role` from the parts xai-sdk's role builders take, and the mappings
// our invoker hands them: an uploaded file {"type": "input_file", "file_id": ...}, a
// tool call {"id": ..., "function": {"name", "arguments"}}, a reasoning part
// {"reasoning_content": ...}; a tool result (made by `tool_result`) turns the message
// into that tool message.
nb::object role_message(xai_api::MessageRole role, nb::args parts) {
  auto m = std::make_unique<xai_api::Message>();
  m->set_role(role);
  // Points into a message owned by one of `parts`. The argument tuple holds that part until the
  // function returns, so the pointer is still good at the final copy.
  const xai_api::Message* result = nullptr;
  size_t others = 0;
  for (nb::handle part : parts) {
    if (PyUnicode_Check(part.ptr())) {
      m->add_content()->set_text(nb::cast<std::string>(part));
      ++others;
      continue;
    }
    if (const pb::Message* p = proto::message_of(part)) {
      // A type has a single compiled-in descriptor, so comparing addresses settles the type and
      // makes the static_cast valid. A whole Message is taken as a tool result; another protobuf
      // message, such as the Content that `image` builds, becomes a content part.
      if (p->GetDescriptor() == xai_api::Message::descriptor()) {
        result = static_cast<const xai_api::Message*>(p);
        continue;
      }
      proto::assign(*m->add_content(), part);
      ++others;
      continue;
    }
    if (!rt::py::is_mapping(part))
      rt::py::raise_type_error("Unsupported message part " + rt::py::quoted(Py_TYPE(part.ptr())->tp_name));
    // A dict's `get` returns None for a missing key, so the tests below need no separate lookup.
    // The first match decides: file, function, reasoning, and failing those the mapping is
    // converted as a content part.
    nb::object get = nb::borrow(part).attr("get");
    if (nb::object t = get("type"); !t.is_none() && rt::py::str(t) == "input_file") {
      m->add_content()->mutable_file()->set_file_id(rt::py::text_argument(get("file_id"), "file_id"));
    } else if (nb::object f = get("function"); !f.is_none()) {
      xai_api::ToolCall& call = *m->add_tool_calls();
      call.set_id(rt::py::text_argument(get("id"), "tool call id"));
      call.set_type(xai_api::TOOL_CALL_TYPE_CLIENT_SIDE_TOOL);
      call.mutable_function()->set_name(rt::py::text_argument(f["name"], "function name"));
      call.mutable_function()->set_arguments(rt::py::text_argument(f["arguments"], "function arguments"));
    } else if (nb::object r = get("reasoning_content"); !r.is_none()) {
      // Appends, so several reasoning parts end up as one text in the order given.
      m->mutable_reasoning_content()->append(rt::py::text_argument(r, "reasoning_content"));
    } else {
      proto::assign(*m->add_content(), part);
    }
    ++others;
  }
  if (result) {
    // Both tests are needed: a text next to a result makes `others` 1, while two results leave it
    // at 0 and show only in the length of 2.
    if (others || nb::len(parts) > 1)
      rt::py::raise_value_error("A tool result must be the only part of its message.");
    // Replaces the whole message, role included: a tool result passed to `user(...)` comes out
    // with the tool role.
    m->CopyFrom(*result);
  }
  return proto::view(std::move(m));
}

// Gives a complete message and not a part, which is how `role_message` recognises it. Without a
// call id the field stays unset.
nb::object tool_result(nb::handle result, nb::handle tool_call_id) {
  auto m = std::make_unique<xai_api::Message>();
  m->set_role(xai_api::ROLE_TOOL);
  m->add_content()->set_text(rt::py::text_argument(result, "result"));
  if (!tool_call_id.is_none()) m->set_tool_call_id(rt::py::text_argument(tool_call_id, "tool_call_id"));
  return proto::view(std::move(m));
}

nb::object image_part(nb::handle url, nb::handle detail) {
  auto c = std::make_unique<xai_api::Content>();
  c->mutable_image_url()->set_image_url(rt::py::text_argument(url, "image_url"));
  std::string d = detail.is_none() ? "auto" : rt::py::text_argument(detail, "detail");
  // A text other than "low" or "high" is sent as automatic detail and raises no error.
  c->mutable_image_url()->set_detail(d == "low" ? xai_api::DETAIL_LOW : d == "high" ? xai_api::DETAIL_HIGH : xai_api::DETAIL_AUTO);
  return proto::view(std::move(c));
}

nb::object file_part(nb::handle file_id, nb::handle data, nb::handle url, nb::handle filename, nb::handle mime_type) {
  // The booleans add up as 0 or 1: `file_id` together with `url` gives 2, and no argument gives 0;
  // both are refused. The code below relies on exactly one being set.
  int given = !file_id.is_none() + !data.is_none() + !url.is_none();
  if (given != 1) rt::py::raise_value_error("Exactly one of `file_id`, `data`, or `url` must be set.");
  auto c = std::make_unique<xai_api::Content>();
  xai_api::FileContent& f = *c->mutable_file();
  if (!file_id.is_none()) {
    if (!filename.is_none() || !mime_type.is_none())
      rt::py::raise_value_error("`filename`/`mime_type` are only supported for inline uploads (`data`) or URL (`url`).");
    f.set_file_id(rt::py::text_argument(file_id, "file_id"));
    return proto::view(std::move(c));
  }
  if (!url.is_none()) f.set_url(rt::py::text_argument(url, "url"));
  else {
    // With no id and no URL, the count above guarantees that `data` was given, so it is not None
    // here.
    if (!PyBytes_Check(data.ptr())) rt::py::raise_type_error("data must be bytes");
    // Copied by length and not as a C string, so zero bytes inside the file are kept.
    f.set_data(std::string(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr())));
  }
  if (!filename.is_none()) f.set_filename(rt::py::text_argument(filename, "filename"));
  if (!mime_type.is_none()) f.set_mime_type(rt::py::text_argument(mime_type, "mime_type"));
  return proto::view(std::move(c));
}

nb::object function_tool(nb::handle name, nb::handle description, nb::handle parameters) {
  auto t = std::make_unique<xai_api::Tool>();
  t->mutable_function()->set_name(rt::py::text_argument(name, "name"));
  t->mutable_function()->set_description(rt::py::text_argument(description, "description"));
  // The parameters travel as JSON text: a dict {"type": "object"} is sent as the string {"type":
  // "object"}.
  t->mutable_function()->set_parameters(json_dumps(parameters));
  return proto::view(std::move(t));
}

nb::object response_format(nb::handle format_type, nb::handle schema) {
  auto r = std::make_unique<xai_api::ResponseFormat>();
  r->set_format_type(static_cast<xai_api::FormatType>(
      enum_value(xai_api::FormatType_descriptor(), "FORMAT_TYPE_", format_type, "response format")));
  if (!schema.is_none()) r->set_schema(rt::py::text_argument(schema, "schema"));
  return proto::view(std::move(r));
}

// Splits Python's seconds into whole seconds and nanoseconds: 1700000000.5 gives 1700000000 and
// 500000000. The value is a double, so the lowest digits of the nanoseconds are not exact. Python
// reads a datetime without a time zone as local time.
void timestamp(pb::Timestamp& out, nb::handle when) {
  double s = nb::cast<double>(when.attr("timestamp")());
  out.set_seconds(static_cast<int64_t>(s));
  out.set_nanos(static_cast<int32_t>((s - static_cast<double>(out.seconds())) * 1e9));
}

// Sets the two image flags first and then the keywords, so a caller's True wins over the default
// while None leaves it alone. The location is given as flat keywords and gathered into the nested
// message.
nb::object web_search(nb::kwargs kwargs) {
  auto t = std::make_unique<xai_api::Tool>();
  xai_api::WebSearch& w = *t->mutable_web_search();
  // Sent as set, as xai-sdk's keywords default them.
  w.set_enable_image_understanding(false);
  w.set_enable_image_search(false);
  for (auto [k, v] : kwargs) {
    std::string name = nb::cast<std::string>(k);
    if (v.is_none()) continue;
    if (name.starts_with("user_location_")) {
      // The prefix "user_location_" has 14 characters, so "user_location_city" leaves "city",
      // which is then looked up in the location message.
      std::string field = name.substr(14);
      const pb::FieldDescriptor* f = xai_api::WebSearchUserLocation::descriptor()->FindFieldByName(field);
      if (!f) unexpected_keyword("web_search", nb::str(name.data(), name.size()));
      proto::set_field(*w.mutable_user_location(), f, v);
      continue;
    }
    const pb::FieldDescriptor* f = w.GetDescriptor()->FindFieldByName(name);
    // `user_location` is a field of the message, so the lookup would find it; it is refused
    // because the location is taken only through the prefixed keywords.
    if (!f || name == "user_location")
      unexpected_keyword("web_search", nb::str(name.data(), name.size()));
    proto::set_field(w, f, v);
  }
  return proto::view(std::move(t));
}

nb::object x_search(nb::kwargs kwargs) {
  auto t = std::make_unique<xai_api::Tool>();
  xai_api::XSearch& x = *t->mutable_x_search();
  x.set_enable_image_understanding(false);
  x.set_enable_video_understanding(false);
  for (auto [k, v] : kwargs) {
    std::string name = nb::cast<std::string>(k);
    if (v.is_none()) continue;
    // The two dates come before the general lookup, because they are timestamp messages filled
    // from a Python datetime. Without these branches the lookup would find the fields and hand the
    // datetime to `set_field`.
    if (name == "from_date") timestamp(*x.mutable_from_date(), v);
    else if (name == "to_date") timestamp(*x.mutable_to_date(), v);
    else if (const pb::FieldDescriptor* f = x.GetDescriptor()->FindFieldByName(name)) proto::set_field(x, f, v);
    else unexpected_keyword("x_search", nb::str(name.data(), name.size()));
  }
  return proto::view(std::move(t));
}

}  // namespace

// --- module ------------------------------------------------------------------------

void init() {
  nb::module_ m = rt::py::define_module(kModule);
  proto::bind(m);
  bind_replies(m);
  const std::string q = std::string(kModule) + ".";

  nb::class_<Chat>(m, "Chat", "A chat request bound to a client: `sample()` or `stream()` it.")
      .def("sample", rt::coro::async_fn(q + "Chat.sample", chat_sample))
      .def("stream", &chat_stream)
      .def("append", &chat_append, nb::arg("message"))
      .def_prop_ro("messages", [](const Chat& c) {
        // The views share the Chat's request, so they show what will be sent; the list itself is
        // new at each access, and appending to it adds no message.
        nb::list out;
        for (const auto& msg : c.request->messages()) out.append(proto::view(c.request, msg));
        return out;
      })
      .def_prop_ro("proto", [](const Chat& c) { return proto::view(c.request, *c.request); });
  nb::class_<ChatStream>(m, "ChatStream", "The (response, chunk) pairs of a streamed chat.")
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", rt::coro::async_fn(q + "ChatStream.__anext__", stream_anext));
  nb::class_<ChatService>(m, "ChatClient", "`client.chat`.")
      .def("create", &chat_create, nb::arg("model"), nb::kw_only(), nb::arg("messages").none() = nb::none(),
           nb::arg("settings"), "A new chat request; no call is made yet.");
  nb::class_<ImageResponse>(m, "ImageResponse", "A generated image.")
      .def_prop_ro("base64", [](const ImageResponse& r) {
        const auto& img = first_image(r);
        // Empty data would look like a valid but empty picture, so it raises. This is what happens
        // when the image was asked for as a URL.
        if (img.base64().empty()) rt::py::raise_value_error("Image was not returned via base64.");
        return img.base64();
      })
      .def_prop_ro("url", [](const ImageResponse& r) { return first_image(r).url(); })
      .def_prop_ro("model", [](const ImageResponse& r) { return r.proto->model(); })
      .def_prop_ro("usage", [](const ImageResponse& r) { return proto::view(r.proto, r.proto->usage()); });
  nb::class_<ImageService>(m, "ImageClient", "`client.image`.")
      .def("sample", rt::coro::async_fn(q + "ImageClient.sample", image_sample), nb::arg("prompt"),
           nb::arg("model"), nb::kw_only(), nb::arg("image_url").none() = nb::none(),
           nb::arg("user").none() = nb::none(), nb::arg("image_format").none() = nb::none());
  init_files(m);
  nb::class_<ModelsService>(m, "ModelsClient", "`client.models`.")
      .def("get_language_model", rt::coro::async_fn(q + "ModelsClient.get_language_model", [](nb::object self, nb::object name) {
             return get_model<xai_api::LanguageModel>(std::move(self), std::move(name), "/xai_api.Models/GetLanguageModel");
           }), nb::arg("model"))
      .def("get_image_generation_model", rt::coro::async_fn(q + "ModelsClient.get_image_generation_model", [](nb::object self, nb::object name) {
             return get_model<xai_api::ImageGenerationModel>(std::move(self), std::move(name), "/xai_api.Models/GetImageGenerationModel");
           }), nb::arg("model"));

  // The services hold a reference to the client's Python object and are made anew at each access,
  // so `client.chat` can be kept on its own and still keeps the channel alive. `close()` and
  // leaving `async with` close the channel in the same way.
  nb::class_<Client>(m, "AsyncClient", "Asynchronous client of the xAI API, over gRPC.")
      .def("__init__", &construct, nb::arg("api_key").none() = nb::none(),
           nb::arg("management_api_key").none() = nb::none(), nb::kw_only(),
           nb::arg("api_host") = "api.x.ai", nb::arg("management_api_host") = "management-api.x.ai",
           nb::arg("metadata").none() = nb::none(), nb::arg("channel_options").none() = nb::none(),
           nb::arg("timeout").none() = nb::none(), nb::arg("use_insecure_channel") = false)
      .def_prop_ro("chat", [](nb::handle self) { return nb::cast(ChatService{nb::borrow(self)}); })
      .def_prop_ro("image", [](nb::handle self) { return nb::cast(ImageService{nb::borrow(self)}); })
      .def_prop_ro("models", [](nb::handle self) { return nb::cast(ModelsService{nb::borrow(self)}); })
      .def_prop_ro("files", [](nb::handle self) { return nb::cast(FilesService{nb::borrow(self)}); })
      .def("close", rt::coro::async_fn(q + "AsyncClient.close", [](nb::object self) -> Task<nb::object> {
             nb::cast<Client&>(self).channel->close();
             co_return nb::none();
           }))
      .def("__aenter__", rt::coro::async_fn(q + "AsyncClient.__aenter__", [](nb::object self) -> Task<nb::object> { co_return self; }))
      .def("__aexit__", rt::coro::async_fn(q + "AsyncClient.__aexit__", [](nb::object self, nb::args) -> Task<nb::object> {
             nb::cast<Client&>(self).channel->close();
             // None is falsy, so an exception raised inside the `async with` block goes on to the
             // caller.
             co_return nb::none();
           }))
      .def("__repr__", [](const Client& c) {
        // Shows the target with its port, such as 'api.x.ai:443', and leaves the key out.
        return "<xai AsyncClient api_host=" + rt::py::quoted(c.channel->options().target) + ">";
      });

  m.def("_file_descriptors", [] {
    // Our .proto files as compiled in, for comparing with xAI's published descriptors.
    nb::list out;
    for (const pb::FileDescriptor* f : {xai_api::GetCompletionsRequest::descriptor()->file(),
                                         xai_api::ImageResponse::descriptor()->file(),
                                         xai_api::LanguageModel::descriptor()->file(),
                                         xai_api::SamplingUsage::descriptor()->file(),
                                         xai_api::FinishReason_descriptor()->file(), files_descriptor()}) {
      // Serialized to bytes, so that Python can parse the descriptors with a protobuf library of
      // its own.
      pb::FileDescriptorProto p;
      f->CopyTo(&p);
      std::string bytes = p.SerializeAsString();
      out.append(nb::bytes(bytes.data(), bytes.size()));
    }
    return out;
  });

  nb::module_ chat = rt::py::define_module(q + "chat", "Builders of xAI chat messages, parts and tools.");
  // One builder per role, all of them calling `role_message`. The lambda copies `role`, because
  // the loop variable is gone by the time Python calls it.
  for (auto [name, role] : {std::pair{"user", xai_api::ROLE_USER}, {"assistant", xai_api::ROLE_ASSISTANT},
                            {"system", xai_api::ROLE_SYSTEM}, {"developer", xai_api::ROLE_DEVELOPER}})
    chat.def(name, [role](nb::args parts) { return role_message(role, parts); }, nb::arg("args"));
  chat.def("tool_result", &tool_result, nb::arg("result"), nb::arg("tool_call_id").none() = nb::none());
  chat.def("image", &image_part, nb::arg("image_url"), nb::kw_only(), nb::arg("detail").none() = "auto");
  chat.def("file", &file_part, nb::arg("file_id").none() = nb::none(), nb::kw_only(),
           nb::arg("data").none() = nb::none(), nb::arg("url").none() = nb::none(),
           nb::arg("filename").none() = nb::none(), nb::arg("mime_type").none() = nb::none());
  chat.def("tool", &function_tool, nb::arg("name"), nb::arg("description"), nb::arg("parameters"));
  chat.def("ResponseFormat", &response_format, nb::kw_only(), nb::arg("format_type"), nb::arg("schema").none() = nb::none());
  // Filled from the compiled descriptor, so a format added to the .proto file appears in Python
  // without a change here. The keys are the full protobuf names, prefix included.
  nb::dict format_types;
  for (int i = 0; i < xai_api::FormatType_descriptor()->value_count(); ++i) {
    const auto* v = xai_api::FormatType_descriptor()->value(i);
    format_types[text(v->name())] = v->number();
  }
  // `module` sets the enum's `__module__`, by which pickle finds the class again. As an IntEnum
  // its members are ints, so `enum_value` takes them as numbers.
  chat.attr("FormatType") = rt::py::lookup("enum.IntEnum")("FormatType", format_types, nb::arg("module") = q + "chat");
  // Also set as an attribute, so that `xai.chat` can be reached from the parent module object;
  // `tools` below gets the same.
  m.attr("chat") = chat;

  nb::module_ tools = rt::py::define_module(q + "tools", "Builders of xAI's server-side tools.");
  tools.def("code_execution", [] {
    auto t = std::make_unique<xai_api::Tool>();
    // The call is made for its effect: asking for the mutable submessage marks it as present, even
    // though it has no content. Without it the tool would be sent with no kind set.
    t->mutable_code_execution();
    return proto::view(std::move(t));
  });
  tools.def("web_search", &web_search, nb::arg("kwargs"));
  tools.def("x_search", &x_search, nb::arg("kwargs"));
  m.attr("tools") = tools;
}

}  // namespace inference::providers::xai
