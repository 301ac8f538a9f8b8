// ravu_inference._providers.twelvelabs_client: the TwelveLabs API client, with the
// construction arguments and call surface of the provider's library
// (`TwelveLabs(api_key=...)`, `client.embed.create(...)`, `client.embed.v_2.create(...)`,
// `client.embed.tasks.create/status/retrieve/wait_for_done(...)`), its calls coroutines
// on the caller's loop. Replies are records over the reply's JSON that read as the
// library's: `id` is the member "_id", `float_` the member "float", and an absent field
// reads as None.
#include "inference/_providers/twelvelabs_client.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "inference/_providers/api_call.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/client_args.h"
#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/modules.h"
#include "rt/base/url.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

constexpr const char* kModule = "ravu_inference._providers.twelvelabs_client";
constexpr const char* kDefaultBaseUrl = "https://api.twelvelabs.io/v1.3";
constexpr double kDefaultTimeout = 600.0;  // the library's own when none is given

// Owned by the Python object. Code that keeps using `api` across a suspension must hold a
// reference to that object, as perform() does.
struct TwelveLabsClient {
  std::unique_ptr<ApiClient> api;
};

// `client.embed`, `client.embed.v_2`, `client.embed.tasks`: views of the client.
struct EmbedResource {
  // A counted reference, so `client.embed` kept in a variable keeps the client alive after the
  // caller drops it.
  nb::object client;
};
struct V2Resource {
  nb::object client;
};
struct TasksResource {
  nb::object client;
};

// A reply (or a part of one) read as the library's record.
struct Record {
  // Members are wrapped when read and not stored, so reading an object member twice gives two
  // Records: equal by ==, but not the same object.
  nb::object wire;
};

// One call: its route ("{task_id}" standing for the task id), its keywords in the
// library's order (those in `files` travel as file parts), and which are required.
struct Endpoint {
  // Names the call in argument errors and, after the module name, the coroutine it returns.
  const char* qualname;
  const char* method;
  const char* path;
  // An initializer_list does not own its array. It works here because the endpoints are namespace
  // constants whose arrays live as long as they do; an Endpoint built in a function and returned
  // would point at freed memory.
  std::initializer_list<const char*> fields;
  std::initializer_list<const char*> files;
  // Keywords only. The task id is not listed, since bind_task_call() requires it whenever the path
  // has its placeholder.
  std::initializer_list<const char*> required;
  Body body;
};

// A file field must stand in both lists: build_call() walks `fields`, and `files` only decides how
// a value found there travels. Paths have no leading slash because construct() ends the base URL
// with one.
const Endpoint kEmbedCreate{"EmbedClient.create", "POST", "embed",
                            {"model_name", "text", "image_url", "image_file", "audio_url", "audio_file",
                             "audio_start_offset_sec"},
                            {"image_file", "audio_file"}, {"model_name"}, Body::Multipart};
// The one endpoint here with a JSON body, so its values go through json_field() and keep their
// nesting, where the form and query endpoints flatten theirs.
const Endpoint kV2Create{"V2Client.create", "POST", "embed-v2",
                         {"input_type", "model_name", "auto_truncate", "embedding_uncertainty",
                          "embedding_dimension", "text", "image", "text_image", "audio", "video", "multi_input"},
                         {}, {"input_type", "model_name"}, Body::Json};
const Endpoint kTasksCreate{"TasksClient.create", "POST", "embed/tasks",
                            {"model_name", "video_file", "video_url", "video_start_offset_sec",
                             "video_end_offset_sec", "video_clip_length", "video_embedding_scope"},
                            {"video_file"}, {"model_name"}, Body::Multipart};
const Endpoint kTasksStatus{"TasksClient.status", "GET", "embed/tasks/{task_id}/status", {}, {}, {}, Body::Query};
// `embedding_option` travels in the query, and a list of two options becomes two pairs of that
// name.
const Endpoint kTasksRetrieve{"TasksClient.retrieve", "GET", "embed/tasks/{task_id}", {"embedding_option"}, {}, {},
                              Body::Query};
// Has no Endpoint of its own, since waiting repeats the kTasksStatus request.
constexpr const char* kWaitForDone = "TasksClient.wait_for_done";

// Converting to string_view makes == compare the characters and not the pointers.
bool listed(std::initializer_list<const char*> names, std::string_view name) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

nb::object record_of(nb::object value);

// A member as the library's records give it: objects as records, lists of them as
// lists of records, the rest as parsed.
nb::object field_value(nb::object v) {
  // Only wraps the value. Its members are converted when record_member() reads them, so a deep
  // reply costs nothing until it is walked.
  if (rt::json::as_wire(v)) return nb::cast(Record{std::move(v)});
  if (PyList_Check(v.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    // A new list is built, so a caller who changes it does not change the reply. Lists inside
    // lists are converted by the same recursion.
    nb::list out = nb::steal<nb::list>(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.ptr(), i, field_value(nb::borrow(PyList_GET_ITEM(v.ptr(), i))).release().ptr());
    return out;
  }
  return v;
}

nb::object record_of(nb::object value) { return field_value(std::move(value)); }

[[noreturn]] void no_attribute(nb::handle name) {
  PyErr_SetObject(PyExc_AttributeError, name.ptr());
  throw nb::python_error();
}

// Python calls __getattr__ only after the normal lookup fails, so model_dump and the other defined
// methods never reach this code. A reply member with such a name is hidden by the method.
nb::object record_member(const Record& r, nb::handle attribute) {
  if (!PyUnicode_Check(attribute.ptr())) no_attribute(attribute);
  std::string name = nb::cast<std::string>(attribute);
  // Python and its libraries probe objects for optional double-underscore hooks. Answering None in
  // place of an AttributeError would make them believe the hook exists and try to call it.
  if (name.starts_with("__")) no_attribute(attribute);
  std::string key = name;
  // The length test keeps the name "_" from becoming an empty key.
  if (key.size() > 1 && key.back() == '_') key.pop_back();  // `float_` is "float"
  nb::object v = nb::getattr(r.wire, key.c_str(), nb::handle());
  // "_id" is a fallback: a reply that has a plain "id" member keeps that one.
  if (!v.is_valid() && name == "id") v = nb::getattr(r.wire, "_id", nb::handle());
  if (!v.is_valid()) {
    // An absent private name raises while a public one reads as None, so a misspelt public name
    // gives None too and no error.
    if (name.starts_with("_")) no_attribute(attribute);
    return nb::none();
  }
  return field_value(std::move(v));
}

// One level of a walk through a caller's nested values: a RecursionError, not a
// crash, for a value that contains itself.
struct NestingGuard {
  NestingGuard() {
    // When this fails no level has been entered, and throwing from the constructor means the
    // destructor does not run, so enter and leave stay paired.
    if (Py_EnterRecursiveCall(" while building the request")) throw nb::python_error();
  }
  ~NestingGuard() { Py_LeaveRecursiveCall(); }
  // A copy would leave the same level twice and upset the interpreter's depth count.
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// A form or query value as httpx writes it; lists and tuples give one pair per element.
void add_pairs(rt::http::Pairs& pairs, const char* name, nb::handle value) {
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    NestingGuard nesting;
    // Nested lists are flattened under one name: [1, [2, 3]] gives three pairs. An empty list
    // gives none.
    for (nb::handle v : value) add_pairs(pairs, name, v);
    return;
  }
  // Also reached for elements, so a None inside a list is dropped without a trace.
  if (value.is_none()) return;
  pairs.emplace_back(name, query_value(value));
}

// A JSON field of /embed-v2: our request objects as their fields, the library's own
// (pydantic) ones as they dump by alias, lists and mappings walked through.
nb::object json_field(nb::handle v);

// The request options every call takes (`request_options`): its time limit, extra
// headers, query and body fields.
CallOptions request_options(nb::handle options) {
  CallOptions o;
  if (!options.is_valid() || options.is_none()) return o;
  if (!rt::py::is_mapping(options)) rt::py::raise_type_error("request_options must be a mapping");
  // `get` answers None for a missing key, so an option given as None counts as not given.
  nb::object get = options.attr("get");
  if (nb::object t = get("timeout_in_seconds"); !t.is_none()) o.timeout = timeout_argument(t);
  if (nb::object h = get("additional_headers"); !h.is_none()) o.extra_headers = text_pairs(h, "additional_headers");
  if (nb::object q = get("additional_query_parameters"); !q.is_none())
    o.extra_query = text_pairs(q, "additional_query_parameters");
  if (nb::object b = get("additional_body_parameters"); !b.is_none()) {
    // Stricter than the options themselves, for which another kind of mapping will do.
    if (!PyDict_Check(b.ptr())) rt::py::raise_type_error("additional_body_parameters must be a dict");
    o.extra_body = b;
  }
  return o;
}

// The reference points into the Python object, so it is good only while the caller holds `client`.
// Calls made only for the check ignore the result.
TwelveLabsClient& client_of(nb::handle client) {
  TwelveLabsClient& c = nb::cast<TwelveLabsClient&>(client);
  check_open(c.api->closed());
  return c;
}

// Arguments are taken by value so that the coroutine's frame owns them. References could dangle
// once the caller has returned and the request is still under way.
rt::coro::Task<nb::object> perform(nb::object client, Call call, CallOptions options) {
  nb::object reply = co_await nb::cast<TwelveLabsClient&>(client).api->send(std::move(call), std::move(options));
  co_return record_of(std::move(reply));
}

std::string task_path(const char* pattern, nb::handle task_id) {
  std::string path = pattern;
  size_t at = path.find("{task_id}");
  std::string id = path_segment(task_id, "task_id");
  std::string out = path.substr(0, at);
  out += id;
  // 9 is the length of "{task_id}". In "embed/tasks/{task_id}/status" the placeholder starts at
  // 12, so the rest is taken from 21, which is "/status". The pattern must contain the
  // placeholder, or these offsets make no sense.
  out += path.substr(at + 9);
  return out;
}

// The request of `e` from a call's arguments: its keywords checked as the library's
// signature would check them, nothing sent when one is wrong.
Call build_call(const Endpoint& e, nb::handle task_id, nb::dict& given) {
  Call c;
  c.method = e.method;
  // An invalid `task_id` means the path has no placeholder and is used as it stands.
  c.path = task_id.is_valid() ? task_path(e.path, task_id) : std::string(e.path);
  nb::dict json;
  for (const char* f : e.fields) {
    nb::object v = take(given, f);
    // Invalid means the keyword was not given, which is not the same as None: the JSON branch
    // below keeps a None, the others drop it.
    if (!v.is_valid()) continue;
    if (e.body == Body::Json) {
      json[f] = json_field(v);
    } else if (v.is_none()) {
      continue;
    } else if (listed(e.files, f)) {
      c.files.push_back(file_part(v, f));
    } else {
      // Pairs are added in the order of the endpoint's `fields`, whatever order the caller wrote
      // the keywords in.
      add_pairs(e.body == Body::Query ? c.query : c.form, f, v);
    }
  }
  if (e.body == Body::Json) c.json = request_body(json, nb::handle());
  c.multipart = e.body == Body::Multipart;  // as the library sends it, files or not
  return c;
}

// Binds a call of `qualname` taking `fields` (of which `required`) and the request
// options by keyword, and with `task` the task id by position or keyword: the task id, or
// an invalid object; `given` keeps the other keywords.
nb::object bind_task_call(const char* qualname, bool task, Names fields, Names required, const nb::args& args,
                          nb::dict& given) {
  static constexpr const char* kTaskId[] = {"task_id"};
  static constexpr const char* kOptions[] = {"request_options"};
  // A task's calls count their positional arguments without the receiver, as callers match.
  if (task) no_positional(qualname, args, 1);
  // The endpoint's own keywords and `request_options` are two groups, and only the first has
  // required names, so the options can be left out of any of these calls.
  const Names keywords[] = {fields, kOptions}, required_keywords[] = {required};
  rt::py::Parameters params = method_parameters(qualname);
  if (task) {
    params.positional = kTaskId;
    params.required_positional = 1;
  }
  params.keyword_only = keywords;
  params.required = required_keywords;
  std::vector<nb::object> values = rt::py::bind(params, args, given);
  // The task id is the only positional parameter, hence the first bound value.
  return task ? values[0] : nb::object();
}

nb::object call_endpoint(const Endpoint& e, nb::handle client, const nb::args& args, const nb::kwargs& kwargs) {
  // Binding and taking work on a copy, so `kwargs` stays as it was passed in.
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  // The path decides whether the call takes a task id, so an endpoint gains or loses that argument
  // with its placeholder.
  nb::object id = bind_task_call(e.qualname, std::string_view(e.path).find("{task_id}") != std::string_view::npos,
                                 names(e.fields), names(e.required), args, given);
  // Options and request are built before the coroutine exists, so a wrong argument raises at the
  // call itself and not later, at the await.
  CallOptions options = request_options(take(given, "request_options"));
  Call call = build_call(e, id, given);
  // Called only for its check: a closed client is refused here, before a coroutine is made.
  client_of(client);
  return rt::coro::to_python(perform(nb::borrow(client), std::move(call), std::move(options)),
                             std::string(kModule) + "." + e.qualname);
}

std::string status_of(nb::handle state) {
  nb::object status = state.attr("status");
  // An absent status reads as None and becomes "", which is neither end state, so wait_for_done()
  // goes on polling.
  return PyUnicode_Check(status.ptr()) ? nb::cast<std::string>(status) : std::string();
}

std::optional<double> seconds_argument(nb::handle v, const char* name) {
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  // The bool test is separate because a bool passes PyLong_Check; True would otherwise mean one
  // second.
  if ((!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) || PyBool_Check(v.ptr()))
    rt::py::raise_type_error(std::string(name) + " must be a number of seconds");
  double seconds = PyFloat_AsDouble(v.ptr());  // an int too large for a float: OverflowError
  // -1.0 is both a possible value and the error signal, so the pending exception decides.
  // Negative, infinite and NaN values are returned; wait_call() sets the limits.
  if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return seconds;
}

// Polls the task's status on the loop: at once, then every `interval` seconds, each
// state handed to `callback`, until it is "ready" or "failed"; a TimeoutError once
// `max_wait` seconds have passed. A failing status request ends the wait.
rt::coro::Task<nb::object> wait_for_done(nb::object client, nb::object task_id, double interval,
                                         nb::object callback, std::optional<double> max_wait,
                                         CallOptions options) {
  static constinit rt::py::Once sleep{[] { return rt::py::lookup("asyncio.sleep"); }};
  static constinit rt::py::Once running_loop{
      [] { return rt::py::lookup("asyncio.get_running_loop"); }};
  nb::object loop = running_loop();
  // Taken before the first request, so the time that request needs counts towards `max_wait`. The
  // loop's own clock is used, which changes to the system time do not move.
  double start = nb::cast<double>(loop.attr("time")());
  nb::dict none;
  // Built once. perform() takes it by value, so passing `status` copies it and the next poll can
  // use it again.
  Call status = build_call(kTasksStatus, task_id, none);
  nb::object state = co_await perform(client, status, options);
  // The callback also sees the final state, before the wait returns it. Its result is ignored, so
  // a coroutine function given here would not be awaited.
  if (!callback.is_none()) callback(state);
  for (;;) {
    std::string s = status_of(state);
    // The state is tested before the clock, so a task that turns out done is returned even when
    // the limit has just passed.
    if (s == "ready" || s == "failed") co_return state;
    double pause = interval;
    if (max_wait) {
      // With a start of 100, a `max_wait` of 12 and the clock at 110, 2 seconds are left, so an
      // interval of 5 is cut to 2. One more poll follows, and if the task is still not done the
      // next pass raises.
      double left = start + *max_wait - nb::cast<double>(loop.attr("time")());
      if (left <= 0) {
        PyErr_SetString(PyExc_TimeoutError, (std::string("The task ") + rt::py::str(task_id) + " was not done after " +
                                             rt::py::str(nb::float_(*max_wait)) + " seconds.")
                                                .c_str());
        throw nb::python_error();
      }
      pause = std::min(pause, left);
    }
    co_await rt::coro::await_py(sleep(pause));
    // The callback or other code on the loop may have closed the client during the pause, so it is
    // checked again before the next request.
    client_of(client);
    state = co_await perform(client, status, options);
    if (!callback.is_none()) callback(state);
  }
}

nb::object wait_call(nb::handle client, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kWaitKeywords[] = {"sleep_interval", "callback", "max_wait"};
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  nb::object id = bind_task_call(kWaitForDone, true, kWaitKeywords, {}, args, given);
  nb::object interval = take(given, "sleep_interval"), callback = take(given, "callback"),
             max_wait = take(given, "max_wait");
  CallOptions options = request_options(take(given, "request_options"));
  // A missing interval and None both give 5 seconds.
  double every = seconds_argument(interval, "sleep_interval").value_or(5.0);
  // Written as a negation so that NaN, which fails every comparison, is refused along with zero
  // and negative values.
  if (!(every > 0)) rt::py::raise_value_error("sleep_interval must be greater than 0");
  if (!callback.is_valid()) callback = nb::none();
  if (!callback.is_none() && !PyCallable_Check(callback.ptr())) rt::py::raise_type_error("callback must be callable");
  std::optional<double> limit = seconds_argument(max_wait, "max_wait");
  // Positive infinity passes and works as no limit. A finite negative limit passes too: the task
  // is polled once, then the wait times out unless it is done.
  if (limit && (std::isnan(*limit) || (std::isinf(*limit) && *limit < 0)))
    rt::py::raise_value_error("max_wait must be a number of seconds");
  path_segment(id, "task_id");  // refused before anything is sent
  client_of(client);
  return rt::coro::to_python(wait_for_done(nb::borrow(client), id, every, callback, limit, std::move(options)),
                             std::string(kModule) + "." + kWaitForDone);
}

// MultiInputRequest and MultiInputMediaSource: the fields given, in the library's
// order, as the request carries them (a field given as None is sent as null).
struct MultiInput {
  // Holds only the fields that were given, so "not given" and "given as None" stay apart for the
  // request, although reading either as an attribute gives None.
  nb::dict fields;
  // Tells which of the two field lists applies, for code that sees only the base type.
  bool media_source = false;
};
// One C++ type per Python class.
struct MultiInputRequest : MultiInput {};
struct MultiInputMediaSource : MultiInput {};

// An object made by __new__ alone has the right type but no constructed value, so inst_ready()
// must be asked before its memory is read. The pointer belongs to `v`.
const MultiInput* multi_input(nb::handle v) {
  if (nb::isinstance<MultiInputRequest>(v) && nb::inst_ready(v)) return nb::inst_ptr<MultiInputRequest>(v);
  if (nb::isinstance<MultiInputMediaSource>(v) && nb::inst_ready(v)) return nb::inst_ptr<MultiInputMediaSource>(v);
  return nullptr;
}

// The request of `self`, or a TypeError when it is none of ours.
template <class T>
const T& multi_input_self(nb::handle self) {
  // Needed by methods bound with a plain handle as `self`, for which nanobind does no type check
  // of its own.
  if (!nb::isinstance<T>(self) || !nb::inst_ready(self))
    rt::py::raise_type_error(std::string("expected a ") + nb::type_name(nb::type<T>()).c_str());
  return *nb::inst_ptr<T>(self);
}

constexpr const char* kRequestFields[] = {"input_text", "media_sources"};
// "base64_string" is the name stored and sent; "base_64_string" is a second spelling taken by the
// constructor and by attribute access.
constexpr const char* kSourceFields[] = {"name", "media_type", "url", "base64_string", "asset_id"};

template <class T>
void construct_multi_input(T* self, const nb::args& args, const nb::kwargs& kwargs) {
  constexpr bool media_source = std::is_same_v<T, MultiInputMediaSource>;
  const char* name = media_source ? "MultiInputMediaSource" : "MultiInputRequest";
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  // The second spelling is renamed before binding, because bind() is given only the names in
  // kSourceFields. Giving both is refused, since neither could be preferred.
  if (media_source && given.contains("base_64_string")) {
    if (given.contains("base64_string"))
      rt::py::raise_type_error(std::string(name) + "() got both 'base64_string' and 'base_64_string'");
    given["base64_string"] = take(given, "base_64_string");
  }
  static constexpr const char* kMediaType[] = {"media_type"};
  const Names keywords[] = {media_source ? Names(kSourceFields) : Names(kRequestFields)};
  const Names required[] = {media_source ? Names(kMediaType) : Names()};
  rt::py::Parameters params = method_parameters(name);
  params.keyword_only = keywords;
  params.required = required;
  params.receiver = false;  // named as the class, called as a function
  // The bound values are not used: the call is there to refuse unknown, missing or positional
  // arguments.
  rt::py::bind(params, args, given);
  nb::dict fields;
  // Copies in the order of the field list, which then becomes the order of the request and of the
  // repr. A None is valid and kept.
  auto keep = [&](const char* f) {
    if (nb::object v = take(given, f); v.is_valid()) fields[f] = v;
  };
  if (media_source)
    for (const char* f : kSourceFields) keep(f);
  else
    for (const char* f : kRequestFields) keep(f);
  // nanobind has allocated the memory but not built the object. Building it last means a refused
  // argument leaves nothing half made.
  T* made = new (self) T();
  made->fields = fields;
  made->media_source = media_source;
}

nb::object multi_input_member(const MultiInput& m, nb::handle attribute) {
  if (!PyUnicode_Check(attribute.ptr())) no_attribute(attribute);
  std::string name = nb::cast<std::string>(attribute);
  if (name == "base_64_string") name = "base64_string";
  std::span<const char* const> names = m.media_source ? std::span<const char* const>(kSourceFields)
                                                       : std::span<const char* const>(kRequestFields);
  bool known = false;
  for (const char* f : names) known = known || name == f;
  // An unknown name raises, while a known field that was not given reads as None below.
  if (!known) no_attribute(attribute);
  PyObject* v = PyDict_GetItemString(m.fields.ptr(), name.c_str());
  // PyDict_GetItemString returns a borrowed reference, so the result must take one of its own.
  return v ? nb::borrow(v) : nb::none();
}

nb::object json_field(nb::handle v) {
  std::optional<NestingGuard> nesting;
  // Only values that are walked into count as a level; plain values skip the guard.
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr()) || multi_input(v)) nesting.emplace();
  if (const MultiInput* m = multi_input(v)) {
    nb::dict out;
    // Fields are converted too, so media sources inside a request come out as plain dicts.
    for (auto [k, value] : m->fields) out[k] = json_field(value);
    return out;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    // Tuples become lists. Containers are rebuilt and not edited, so the caller's own values stay
    // unchanged.
    nb::list out;
    for (nb::handle item : v) out.append(json_field(item));
    return out;
  }
  if (PyDict_Check(v.ptr())) {
    nb::dict out;
    for (auto [k, value] : nb::borrow<nb::dict>(v)) out[k] = json_field(value);
    return out;
  }
  static constinit rt::py::Once base_model{[] { return rt::py::lookup("pydantic.BaseModel"); }};
  // The dump is taken as it is and not walked again. Leaving out unset fields keeps the model's
  // defaults from being sent as if the caller had chosen them.
  if (nb::isinstance(v, *base_model))
    return v.attr("model_dump")(nb::arg("mode") = "json", nb::arg("by_alias") = true,
                                nb::arg("exclude_unset") = true);
  return nb::borrow(v);
}

// Shows only the given fields, for example MultiInputRequest(input_text='a cat').
std::string multi_input_repr(const MultiInput& m) {
  std::string out = m.media_source ? "MultiInputMediaSource(" : "MultiInputRequest(";
  bool first = true;
  for (auto [k, v] : m.fields) {
    if (!first) out += ", ";
    first = false;
    out += rt::py::str(k);
    out += "=";
    out += rt::py::repr(v);
  }
  return out + ")";
}

// The fields hold the caller's objects, which may hold the request again.
int multi_input_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which the collector must be told
  // about.
  Py_VISIT(Py_TYPE(self));
  // The collector may run between allocation and __init__, when there are no fields to read yet.
  if (!nb::inst_ready(self)) return 0;
  // Reads the derived object through its base, which works while MultiInput is the sole base, at
  // the same address. A virtual function or another base placed before it could break this for
  // both slots.
  Py_VISIT(nb::inst_ptr<MultiInput>(self)->fields.ptr());
  return 0;
}

int multi_input_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  nb::dict& fields = nb::inst_ptr<MultiInput>(self)->fields;
  // Emptying the dict breaks the cycle and leaves `fields` a valid dict, so a later read or the
  // destructor still finds one.
  if (fields.is_valid()) PyDict_Clear(fields.ptr());
  return 0;
}

// Both classes share these slots, since their only Python reference is in the common base. The
// zero entry ends the table.
PyType_Slot multi_input_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(multi_input_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(multi_input_clear)},
    {0, nullptr},
};

template <class T>
void bind_multi_input(nb::module_& m, const char* name, const char* doc) {
  nb::class_<T>(m, name, doc, nb::type_slots(multi_input_slots))
      .def("__init__", [](T* self, nb::args a, nb::kwargs k) { construct_multi_input<T>(self, a, k); })
      .def("__getattr__", [](const T& mi, nb::handle n) { return multi_input_member(mi, n); })
      .def("model_dump", [](nb::handle self, nb::args, nb::kwargs) {
        // Run for its check alone. json_field() does not refuse an instance that was never
        // initialised; it would hand it back unchanged.
        multi_input_self<T>(self);
        return json_field(self);
      },
           "The fields given, as the request carries them.")
      .def("__eq__", [](nb::handle self, nb::handle other) {
        const T& mi = multi_input_self<T>(self);
        // The types must match before the fields are compared, so a request and a media source are
        // unequal even when both are empty.
        return nb::isinstance<T>(other) && nb::inst_ready(other) && mi.fields.equal(nb::inst_ptr<T>(other)->fields);
      })
      .def("__repr__", [](const T& mi) { return multi_input_repr(mi); });
}

void construct(TwelveLabsClient* self, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kQual = "TwelveLabs.__init__";
  static constexpr const char* kKeywords[] = {"api_key", "base_url", "headers", "timeout"};
  const Names keywords[] = {kKeywords};
  rt::py::Parameters params = method_parameters(kQual);
  params.keyword_only = keywords;
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  rt::py::bind(params, args, given);
  nb::object api_key = take(given, "api_key"), base_url = take(given, "base_url"),
             headers = take(given, "headers"), timeout = take(given, "timeout");
  // The key is not declared required to bind(), so that leaving it out and passing None end in the
  // same error below.
  std::optional<std::string> key = optional_text_argument(api_key, "api_key");
  if (!key) rt::py::raise_type_error(std::string(kQual) + "() missing 1 required keyword-only argument: 'api_key'");
  // The argument wins over the environment variable, and that over the default.
  std::string base = optional_text_argument(base_url, "base_url")
                         .value_or(env_text("TWELVELABS_BASE_URL").value_or(kDefaultBaseUrl));
  // The empty test comes first because back() on an empty string is undefined. A base that already
  // ends in a slash is not given a second one.
  if (base.empty() || base.back() != '/') base += '/';
  ClientSettings s;
  s.base_url = std::move(base);
  if (headers.is_valid()) s.headers = text_pairs(headers, "headers");
  // Must follow the line above, which replaces the whole header list and would drop the key.
  set_pair(s.headers, "x-api-key", *key, true);
  s.timeout = timeout.is_valid() && !timeout.is_none() ? timeout_argument(timeout)
                                                       : Timeout{kDefaultTimeout, kDefaultTimeout};
  s.http_client = nb::none();
  s.errors_module = "ravu_inference._providers.twelvelabs";
  // Comes last, so an argument refused earlier leaves the object unbuilt.
  new (self) TwelveLabsClient{std::make_unique<ApiClient>(std::move(s))};
}

}  // namespace

nb::handle twelvelabs_reply_wire(nb::handle reply) {
  if (!nb::isinstance<Record>(reply)) return nb::handle();
  // The handle is borrowed from the record and is good only while `reply` is held. Anything that
  // is not a Record gives an invalid handle, which callers must test for.
  return nb::cast<Record&>(reply).wire;
}

void init_twelvelabs_client() {
  nb::module_ m = rt::py::define_module(kModule, "The TwelveLabs API client, over our transport.");
  const std::string q = std::string(kModule) + ".TwelveLabs.";
  // No __init__ is bound, so Python code cannot make a Record; they come from field_value().
  nb::class_<Record>(m, "Record", "A reply of the TwelveLabs API, read as the library's record.")
      .def("__getattr__", [](const Record& r, nb::handle name) { return record_member(r, name); })
      .def("model_dump", [](const Record& r, nb::args, nb::kwargs) { return r.wire.attr("model_dump")(); },
           "The whole object as dicts and lists.")
      .def("__eq__", [](const Record& r, nb::handle other) {
        if (!nb::isinstance<Record>(other)) return false;
        // Compares the full dumps, so equality costs a walk through both replies. A plain dict
        // with the same content is not equal.
        return r.wire.attr("model_dump")().equal(nb::cast<Record&>(other).wire.attr("model_dump")());
      })
      .def("__repr__", [](const Record& r) { return std::string("Record(") + rt::py::repr(r.wire.attr("model_dump")()) + ")"; });
  bind_multi_input<MultiInputRequest>(m, "MultiInputRequest",
                                       "The text and media sources embedded together as one vector.");
  bind_multi_input<MultiInputMediaSource>(m, "MultiInputMediaSource",
                                          "One media source of a multi-input embedding request.");
  // The endpoint methods below differ only in the constant they pass, so a new one needs an
  // Endpoint and a line here.
  nb::class_<TasksResource>(m, "TasksClient", "The video embedding tasks of the TwelveLabs API.")
      .def("create", [](const TasksResource& r, nb::args a, nb::kwargs k) { return call_endpoint(kTasksCreate, r.client, a, k); },
           "POST /embed/tasks (multipart); a coroutine of the created task.")
      .def("status", [](const TasksResource& r, nb::args a, nb::kwargs k) { return call_endpoint(kTasksStatus, r.client, a, k); },
           "GET /embed/tasks/{task_id}/status; a coroutine of the task's state.")
      .def("retrieve", [](const TasksResource& r, nb::args a, nb::kwargs k) { return call_endpoint(kTasksRetrieve, r.client, a, k); },
           "GET /embed/tasks/{task_id}; a coroutine of the task with its embedding.")
      .def("wait_for_done", [](const TasksResource& r, nb::args a, nb::kwargs k) { return wait_call(r.client, a, k); },
           "Polls the task's status on the loop until it is \"ready\" or \"failed\"; a coroutine of the last "
           "state. `max_wait` seconds at most (None: no limit).");
  nb::class_<V2Resource>(m, "V2Client", "Embeddings of the TwelveLabs API, version 2.")
      .def("create", [](const V2Resource& r, nb::args a, nb::kwargs k) { return call_endpoint(kV2Create, r.client, a, k); },
           "POST /embed-v2 (JSON); a coroutine of the reply.");
  // `v_2` and `tasks` are made anew on each access. They hold nothing but the client reference, so
  // two of them behave the same.
  nb::class_<EmbedResource>(m, "EmbedClient", "Embeddings of the TwelveLabs API.")
      .def("create", [](const EmbedResource& r, nb::args a, nb::kwargs k) { return call_endpoint(kEmbedCreate, r.client, a, k); },
           "POST /embed (multipart); a coroutine of the reply.")
      .def_prop_ro("v_2", [](const EmbedResource& r) { return V2Resource{r.client}; })
      .def_prop_ro("tasks", [](const EmbedResource& r) { return TasksResource{r.client}; });
  nb::class_<TwelveLabsClient> client(m, "TwelveLabs", "Client of the TwelveLabs API; its calls are coroutines.");
  client.def("__init__", &construct)
      .def_prop_ro("base_url", [](const TwelveLabsClient& c) { return c.api->settings().base_url; })
      .def_prop_ro("timeout", [](const TwelveLabsClient& c) -> nb::object {
        // The client stores more than one limit, and the read limit is the one shown; None means
        // it has no value.
        const std::optional<double>& t = c.api->settings().timeout.read;
        return t ? nb::object(nb::float_(*t)) : nb::none();
      }, "The time limit of each request, in seconds.")
      .def_prop_ro("embed", [](nb::handle self) {
        // `self` comes as a handle because the view must hold the Python object and not the C++
        // one, so its type has to be checked by hand.
        if (!nb::isinstance<TwelveLabsClient>(self)) rt::py::raise_type_error("expected a TwelveLabs client");
        return EmbedResource{nb::borrow(self)};
      });
  bind_lifecycle(client, {.qualname = q,
                          .context = false,
                          .repr = "TwelveLabs",
                          .shown_url = [](const TwelveLabsClient& c) {
                            // The URL can come from the caller or the environment, so it goes
                            // through redact_url() before it is shown.
                            return rt::base::redact_url(c.api->settings().base_url);
                          }});
}

}  // namespace inference::providers
