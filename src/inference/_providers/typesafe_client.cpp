// ravu_inference._providers.typesafe_client: the TypeSafe API client, with the
// construction arguments and call surface of the provider's own asynchronous client
// (`AsyncTypeSafeClient(...)`, `client.system_one(state, questions, ...)`, the question
// classes `Noul`, `Choice`, `Score` and `RetryPolicy`), speaking the System One API.
#include <string>

#include "inference/_providers/api_client.h"
#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/provider_errors.h"
#include "rt/json/wire.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

// Builds a client object for one JSON endpoint and turns its replies into Python response objects.
// Construction settles key, base address, model and timeout once and hands them to an ApiClient. A
// call to system_one checks its arguments, serialises the request body at once and returns a
// coroutine; when awaited, that sends the body and passes the reply with its status and headers to
// make_response. There the answers are checked against a field table and decoded eagerly, while
// the other members stay in the wire value that the response and its raw reply share.
constexpr const char* kModule = "ravu_inference._providers.typesafe_client";
constexpr const char* kErrors = "ravu_inference._providers.typesafe";
constexpr const char* kDefaultBaseUrl = "https://api.typesafe.ai";
constexpr const char* kDefaultModel = "jev-latest";
constexpr double kDefaultTimeout = 10.0;  // seconds, the library's default
// No leading slash, because construct() ends the base address it hands to the ApiClient with one.
constexpr const char* kSystemOnePath = "v1/systemone";

// `s` without surrounding blanks.
std::string stripped(std::string_view s) {
  // For " ab " this gives b = 1 and e = 2, so two characters are kept. A blank or empty text gives
  // npos, which must be tested first: substr would throw on that position.
  size_t b = s.find_first_not_of(" \t\r\n\f\v"), e = s.find_last_not_of(" \t\r\n\f\v");
  return b == std::string::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// The environment variable `name` without surrounding blanks, or "", as the library reads it.
std::string env(const char* name) { return stripped(env_text(name).value_or("")); }

// --- questions and retry policy -------------------------------------------------------

// One question of a request: a noul, choice or score with its instructions and criteria.
struct Question {
  // Not owned: it points at the string literal given to bind_question, so only text that lives as
  // long as the program may be put here.
  const char* type;
  nb::object instructions, criteria;

  // {"type", "instructions", "criteria"} with the unset fields left out; a None inside
  // the criteria stays.
  nb::dict wire() const {
    // The dict is new on each call, but instructions and criteria go in by reference, not as
    // copies.
    nb::dict d;
    d["type"] = type;
    if (!instructions.is_none()) d["instructions"] = instructions;
    if (!criteria.is_none()) d["criteria"] = criteria;
    return d;
  }
};
// Separate empty types, so that each gets its own Python class, while the shared base lets
// system_one recognise all three with one instance check.
struct Noul : Question {};
struct Choice : Question {};
struct Score : Question {};

// The lambdas keep name and type as bare pointers, so callers must pass string literals or other
// text that outlives the module.
template <class Q>
void bind_question(nb::module_& m, const char* name, const char* type, bool criteria_required, const char* doc) {
  nb::class_<Q, Question>(m, name, doc)
      .def("__init__",
           [type, criteria_required](Q* self, nb::kwargs kwargs) {
             nb::object instructions = nb::none(), criteria = nb::none();
             // Tracked apart from the value, since an explicit criteria=None counts as given:
             // Choice(criteria=None) is accepted and wire() then leaves the field out, while
             // Choice() raises.
             bool has_criteria = false;
             for (auto [k, v] : kwargs) {
               std::string key = nb::cast<std::string>(k);
               if (key == "instructions") {
                 instructions = nb::borrow(v);
               } else if (key == "criteria") {
                 criteria = nb::borrow(v);
                 has_criteria = true;
               } else if (key != "type" || !nb::borrow(v).equal(nb::str(type))) {
                 // Reached by an unknown keyword, and also by a type that differs from the class's
                 // own: Noul(type="noul") passes, Noul(type="score") raises.
                 rt::py::raise_type_error(std::string(type) + " question got an unexpected keyword argument " +
                                          rt::py::repr(k));
               }
             }
             if (criteria_required && !has_criteria)
               rt::py::raise_type_error(std::string(type) + " question missing required keyword argument: 'criteria'");
             // The binding hands over raw storage, so the object is built in place, and only after
             // the checks above, which may throw. The inner braces fill the Question base.
             new (self) Q{{type, instructions, criteria}};
           })
      .def_prop_ro("type", [](const Q& q) { return q.type; })
      .def_prop_ro("instructions", [](const Q& q) { return q.instructions; })
      .def_prop_ro("criteria", [](const Q& q) { return q.criteria; })
      .def("model_dump", [](const Q& q, nb::kwargs) { return q.wire(); })
      .def("__repr__", [name](const Q& q) {
        return std::string(name) + "(instructions=" + rt::py::repr(q.instructions) +
               ", criteria=" + rt::py::repr(q.criteria) + ")";
      });
}

// Kept for callers; our clients never retry, retries stay with the invoker's configuration.
struct RetryPolicy {
  long max_retries = 2;
};

// --- replies -------------------------------------------------------------------------

// One answer: its fields as the library's answer model of its type has them.
struct Answer {
  // For a score, legend and probabilities are keyed by integers here, not by the text keys of the
  // JSON.
  nb::dict fields;
};

// The raw reply behind a response: `status_code`, `headers` and the decoded body.
struct RawResponse {
  long status_code;
  nb::object headers, body;  // body: the wire value of the reply
};

struct SystemOneResponse {
  // The same object as RawResponse::body; model, usage, provider and is_byok are read from it on
  // access.
  nb::object body;  // the reply's wire object
  nb::dict answers;
  nb::object raw;
};

struct Fields {
  const char* type;
  // The list does not own its names. Their backing array lives as long as the namespace-scope
  // table below; a Fields returned from a function would be left dangling.
  std::initializer_list<const char*> names;
};
// The answer models of the library, by type: the fields each carries.
constexpr Fields kAnswerFields[] = {
    {"noul", {"type", "noul"}},
    {"choice", {"type", "choice", "confidence", "probabilities"}},
    {"score", {"type", "score", "confidence", "legend", "probabilities"}},
    {"box", {"type", "box", "confidence"}},
};

// What a JSON reply came with besides its body.
struct ReplyHead {
  long status;
  nb::object headers;
};

// Raises the provider's validation error and never returns, so callers go on without a check.
// Status 200 and path answers.q1.type give the message "200 Invalid response data at
// 'answers.q1.type'."
[[noreturn]] void invalid(const ReplyHead& head, nb::handle body, const std::string& path) {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup(std::string(kErrors) + ".TypeSafeAPIResponseValidationError"); }};
  nb::object text = nb::str("{} Invalid response data at {!r}.").format(head.status, nb::str(path.c_str()));
  nb::object error = cls(text, nb::arg("status") = head.status, nb::arg("body") = body,
                         nb::arg("headers") = head.headers, nb::arg("endpoint") = nb::none(),
                         nb::arg("field_path") = nb::str(path.c_str()));
  rt::py::raise_instance(error);
}

// The whole body, for the error of a reply that does not validate.
nb::object whole(nb::handle reply) {
  rt::json::WireValue* wire = rt::json::as_wire(reply);
  return wire ? wire->dump() : nb::borrow(reply);
}

// A mapping keyed by the integers its text keys stand for, as the library converts them.
nb::dict integer_keys(nb::handle mapping, const ReplyHead& head, nb::handle reply, const std::string& path) {
  // A null or a list in place of the mapping fails the whole reply here.
  if (!PyDict_Check(mapping.ptr())) invalid(head, whole(reply), path);
  nb::dict out;
  for (auto [k, v] : nb::borrow<nb::dict>(mapping)) {
    // Parses the key in base 10 as Python's int() does, so "10" becomes 10. Texts that mean the
    // same number, such as "1" and "01", fall together and the later value stays.
    PyObject* n = PyLong_FromUnicodeObject(k.ptr(), 10);
    if (!n) {
      // The pending ValueError has to go before invalid() calls into Python to build its own
      // error.
      PyErr_Clear();
      invalid(head, whole(reply), path);
    }
    // The parse returned a new reference, so it is taken over rather than borrowed, which would
    // leak it.
    out[nb::steal(n)] = v;
  }
  return out;
}

nb::object make_response(nb::object reply, const ReplyHead& head) {
  rt::json::WireValue* wire = rt::json::as_wire(reply);
  // An empty path stands for the body as a whole.
  if (!wire) invalid(head, reply, "");
  static constinit rt::py::OnceValue<rt::py::Logger> logger{
      [] { return rt::py::Logger::named(kModule); }};
  SystemOneResponse r{reply, nb::dict(), nb::none()};
  nb::object member = wire->member(nb::str("answers"));
  rt::json::WireValue* answers_wire = member.is_valid() ? rt::json::as_wire(member) : nullptr;
  // Only the answers member is decoded here. If it is absent or not a mapping, the response simply
  // has no answers and no error is raised. This object must stay alive through the loop, which
  // works on borrowed pointers into it.
  nb::object decoded_answers = answers_wire ? answers_wire->dump() : nb::object();
  PyObject* answers = decoded_answers.is_valid() ? decoded_answers.ptr() : nullptr;
  if (answers && PyDict_Check(answers)) {
    for (auto [name, raw] : nb::borrow<nb::dict>(answers)) {
      std::string at = "answers." + rt::py::str(name);
      // An entry that is not a mapping is treated like one without a type: "q1": 5 is reported at
      // answers.q1.type.
      PyObject* type = PyDict_Check(raw.ptr()) ? PyDict_GetItemString(raw.ptr(), "type") : nullptr;
      if (!type || !PyUnicode_Check(type)) invalid(head, whole(reply), at + ".type");
      std::string_view t = nb::cast<std::string_view>(nb::handle(type));
      const Fields* shape = nullptr;
      for (const Fields& f : kAnswerFields)
        if (t == f.type) shape = &f;
      if (!shape) {
        // An unknown type costs only its own answer, so callers may find fewer names in the
        // response than they asked for.
        logger->warning("Ignoring answer " + rt::py::repr(name) + " with unrecognized type " +
                       rt::py::repr(nb::handle(type)));
        continue;
      }
      nb::dict fields;
      for (const char* f : shape->names) {
        // Fields outside the table are dropped, and a missing one fails the whole reply. A JSON
        // null is present as None, so it passes here, though integer_keys refuses it for the keyed
        // fields.
        PyObject* v = PyDict_GetItemString(raw.ptr(), f);
        if (!v) invalid(head, whole(reply), at + "." + f);
        // Only a score has numeric levels: {"1": 0.2, "2": 0.8} becomes {1: 0.2, 2: 0.8}. The
        // probabilities of a choice keep their text keys.
        bool keyed = t == "score" && (std::string_view(f) == "legend" || std::string_view(f) == "probabilities");
        fields[f] = keyed ? nb::object(integer_keys(v, head, reply, at + "." + f)) : nb::borrow(v);
      }
      r.answers[name] = nb::cast(Answer{fields});
    }
  }
  r.raw = nb::cast(RawResponse{head.status, head.headers, reply});
  return nb::cast(std::move(r));
}

// Gives None both for a value that is not a wire value and for an absent member, so the response's
// properties do not raise for a field the reply left out.
nb::object member_or_none(nb::handle wire_value, const char* name) {
  rt::json::WireValue* w = rt::json::as_wire(wire_value);
  if (!w) return nb::none();
  nb::object v = w->member(nb::str(name));
  return v.is_valid() ? v : nb::none();
}

// --- the client ----------------------------------------------------------------------

struct TypeSafeClient {
  std::unique_ptr<ApiClient> api;
  // base_url is kept without its trailing slash for display; the ApiClient gets it with one.
  std::string model, base_url;
  nb::object retry, timeout;
};

std::string validated_key(nb::handle api_key) {
  // The environment is read only when the argument is absent or None. An explicit blank key does
  // not fall back to it and raises the missing-key error.
  std::string key = stripped(api_key.is_valid() && !api_key.is_none() ? rt::py::text_argument(api_key, "api_key")
                                                                      : env("TYPESAFE_API_KEY"));
  if (key.empty())
    exceptions::providers::raise_missing_api_key(
        "No API key was provided. Pass api_key or set the TYPESAFE_API_KEY environment variable.",
        "api_key", "TYPESAFE_API_KEY");
  // Accepts bytes 0x21 to 0x7e. Blanks at the ends are already gone, so " ab " passes as "ab",
  // while "a b" is refused for its inner blank.
  for (unsigned char c : key)
    if (c <= 0x20 || c >= 0x7f)
      rt::py::raise_value_error("API key must contain only printable ASCII characters without whitespace.");
  return key;
}

// The client is built in place by the last statement, so an error in any earlier step leaves no
// half-made object behind.
void construct(TypeSafeClient* self, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kQual = "AsyncTypeSafeClient.__init__";
  no_positional(kQual, args);
  // A handle left invalid means the keyword was not passed, which for timeout differs from an
  // explicit None.
  nb::handle api_key, model, retry, timeout, headers, http_client, base_url, compression;
  read_keywords(kwargs, kQual,
                {{"api_key", &api_key}, {"model", &model}, {"retry", &retry}, {"timeout", &timeout},
                 {"headers", &headers}, {"http_client", &http_client}, {"base_url", &base_url},
                 {"compression", &compression}});
  // Compared by identity with False, so compression=0 is refused too.
  if (compression.is_valid() && !compression.is_none() && compression.ptr() != Py_False)
    rt::py::raise_value_error("Request bodies are sent uncompressed: pass compression=False or leave it unset.");
  std::string key = validated_key(api_key);
  std::string base = base_url.is_valid() && !base_url.is_none() ? rt::py::str(base_url) : env("TYPESAFE_BASE_URL");
  // An explicit empty base_url also ends at the default, without a look at the environment.
  // Trailing slashes then go, and one is put back below: "host/api//" becomes "host/api" and then
  // "host/api/".
  if (base.empty()) base = kDefaultBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string model_name = model.is_valid() && !model.is_none() ? rt::py::text_argument(model, "model")
                                                                 : env("TYPESAFE_DEFAULT_MODEL");
  // Covers an empty model argument as well as an unset environment variable.
  if (model_name.empty()) model_name = kDefaultModel;
  check_client_options(nb::handle(), http_client);
  bool caller_client = http_client.is_valid() && !http_client.is_none();

  ClientSettings s;
  s.base_url = base + "/";
  // This assignment replaces the whole list, so Authorization and Accept have to be set after it.
  if (headers.is_valid()) s.headers = text_pairs(headers, "headers");
  set_pair(s.headers, "Authorization", "Bearer " + key, true);
  set_pair(s.headers, "Accept", "application/json", true);
  // Absent: the library's default, or the caller's client's own; None: no limit.
  nb::object limit;
  if (timeout.is_valid())
    limit = nb::borrow(timeout);
  else if (caller_client && nb::hasattr(http_client, "timeout"))
    limit = http_client.attr("timeout");
  else
    limit = nb::float_(kDefaultTimeout);
  // The settings get the converted value; the client keeps the object as given, and its timeout
  // property returns that.
  s.timeout = timeout_argument(limit);
  s.http_client = caller_client ? nb::borrow(http_client) : nb::none();
  s.errors_module = kErrors;
  new (self) TypeSafeClient{std::make_unique<ApiClient>(std::move(s)), model_name, base,
                            retry.is_valid() ? nb::borrow(retry) : nb::none(), limit};
}

// Client, body and options are taken by value because the coroutine outlives the call that made
// it. Holding the client object also keeps its ApiClient alive while the request is under way.
rt::coro::Task<nb::object> run(nb::object client, std::string body, CallOptions options) {
  Call call;
  call.path = kSystemOnePath;
  call.json = std::move(body);
  // Asks for the body together with status and headers, which arrive below as items 0, 1 and 2.
  call.reply = Reply::JsonWithHead;
  nb::object reply = co_await nb::cast<TypeSafeClient&>(client).api->send(std::move(call), std::move(options));
  co_return make_response(reply[0], {nb::cast<long>(reply[1]), reply[2]});
}

// Argument errors are raised by the call itself, not on await, since the coroutine is created
// last. The body is serialised by then, so later changes to state or questions do not reach the
// request.
nb::object system_one(nb::handle self, nb::object state, nb::object questions, nb::object model,
                      nb::object /*retry: kept, never acted on*/, nb::object timeout, nb::object extra_headers,
                      nb::object extra_body) {
  TypeSafeClient& c = nb::cast<TypeSafeClient&>(self);
  // Only None is refused; an empty text or mapping is a valid state here.
  if (state.is_none()) rt::py::raise_value_error("State is required.");
  if (!rt::py::is_mapping(questions) || nb::len(questions) == 0)
    rt::py::raise_value_error("At least one question is required.");
  nb::dict wire_questions;
  for (nb::handle entry : questions.attr("items")()) {
    nb::handle q = entry[1];
    // Values that are not our question classes, such as plain dicts, go through unchanged. For
    // example {"q1": Noul()} becomes {"q1": {"type": "noul"}}.
    Question* ours = nb::inst_check(q) && nb::isinstance<Question>(q) ? &nb::cast<Question&>(q) : nullptr;
    wire_questions[entry[0]] = ours ? nb::object(ours->wire()) : nb::borrow(q);
  }
  // Only options that were given are entered. Unlike in the constructor, timeout=None counts as
  // not given here, not as no limit.
  nb::dict options;
  if (!extra_headers.is_none()) options["extra_headers"] = extra_headers;
  if (!extra_body.is_none()) options["extra_body"] = extra_body;
  if (!timeout.is_none()) options["timeout"] = timeout;
  CallOptions call = take_call_options(options);
  nb::dict fields;
  fields["state"] = state;
  // A model passed with the call wins over the client's own.
  fields["model"] = model.is_none() ? nb::object(nb::str(c.model.c_str())) : model;
  fields["questions"] = wire_questions;
  check_open(c.api->closed());
  // Needs its own statement before the return: it reads call.extra_body, and call is moved from in
  // the next one.
  std::string body = request_body(fields, call.extra_body);
  return rt::coro::to_python(run(nb::borrow(self), std::move(body), std::move(call)),
                             std::string(kModule) + ".AsyncTypeSafeClient.system_one");
}

}  // namespace

void init_typesafe_client() {
  using namespace nb::literals;
  nb::module_ m = rt::py::define_module(kModule, "The TypeSafe API client, over our transport.");
  const std::string q = std::string(kModule) + ".AsyncTypeSafeClient.";

  // Must be registered before the three question classes, which name it as their base. It gets no
  // constructor, so Python code cannot create a bare Question.
  nb::class_<Question>(m, "Question", "A question of a System One request.");
  // The only question type whose criteria may be left out.
  bind_question<Noul>(m, "Noul", "noul", false, "A yes/no question, with optional descriptions of both outcomes.");
  bind_question<Choice>(m, "Choice", "choice", true, "A question that selects one of the labels of its criteria.");
  bind_question<Score>(m, "Score", "score", true, "A question scored on the ordered rubric of its criteria.");

  // RetryPolicy() uses the plain constructor and the field's default of 2; the keyword form
  // repeats that number, so change both together.
  nb::class_<RetryPolicy>(m, "RetryPolicy", "The client's retry policy; kept, never acted on: our clients never retry.")
      .def(nb::init<>())
      .def("__init__", [](RetryPolicy* p, long max_retries) { new (p) RetryPolicy{max_retries}; }, nb::kw_only(),
           "max_retries"_a = 2)
      .def_ro("max_retries", &RetryPolicy::max_retries)
      .def("__repr__", [](const RetryPolicy& p) { return "RetryPolicy(max_retries=" + std::to_string(p.max_retries) + ")"; });

  nb::class_<Answer>(m, "Answer", "One answer of a System One reply.")
      .def("__getattr__",
           [](const Answer& a, nb::handle name) -> nb::object {
             // Python calls __getattr__ only after normal lookup fails, so a field named like a
             // method would be hidden by it. The lookup returns a borrowed reference, or null with
             // no error set for an absent key.
             PyObject* v = PyDict_GetItemWithError(a.fields.ptr(), name.ptr());
             if (!v) {
               // Attribute access has to fail with AttributeError for hasattr() and getattr()
               // defaults to work. An error already pending from the lookup is left as it is.
               if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name.ptr());
               throw nb::python_error();
             }
             return nb::borrow(v);
           })
      .def("model_dump",
           [](const Answer& a, nb::kwargs) {
             // A new outer dict, so adding or removing keys in the result leaves the answer as it
             // was. Keywords are accepted and ignored.
             nb::dict out;
             for (auto [k, v] : a.fields) out[k] = PyDict_Check(v.ptr()) ? nb::object(nb::dict(nb::borrow<nb::dict>(v))) : nb::borrow(v);
             return out;
           },
           "The answer's fields, as the library's answer model of its type dumps them.")
      .def("__repr__", [](const Answer& a) { return "Answer(" + rt::py::repr(a.fields) + ")"; });

  nb::class_<RawResponse>(m, "RawResponse", "The HTTP reply behind a response.")
      .def_ro("status_code", &RawResponse::status_code)
      .def_ro("headers", &RawResponse::headers)
      .def("json", [](const RawResponse& r) {
        rt::json::WireValue* w = rt::json::as_wire(r.body);
        return w ? w->dump() : r.body;
      }, "The decoded body.");

  nb::class_<SystemOneResponse>(m, "SystemOneResponse", "The answers of a System One request, with model and usage.")
      .def_prop_ro("model", [](const SystemOneResponse& r) { return member_or_none(r.body, "model"); })
      .def_prop_ro("usage", [](const SystemOneResponse& r) { return member_or_none(r.body, "usage"); })
      .def_prop_ro("provider", [](const SystemOneResponse& r) { return member_or_none(r.body, "provider"); })
      .def_prop_ro("is_byok", [](const SystemOneResponse& r) { return member_or_none(r.body, "is_byok"); })
      .def_ro("answers", &SystemOneResponse::answers)
      .def_ro("raw_http_response", &SystemOneResponse::raw);

  nb::class_<TypeSafeClient> client(m, "AsyncTypeSafeClient", "Asynchronous client of the TypeSafe API.");
  // state and questions accept None in the binding so that system_one can raise its own ValueError
  // instead of a signature mismatch. Everything after them is keyword-only.
  client.def("__init__", &construct)
      .def_prop_ro("model", [](const TypeSafeClient& c) { return c.model; })
      .def_prop_ro("base_url", [](const TypeSafeClient& c) { return c.base_url; })
      .def_prop_ro("timeout", [](const TypeSafeClient& c) { return c.timeout; })
      .def_prop_ro("retry", [](const TypeSafeClient& c) { return c.retry; })
      .def("system_one", &system_one, "state"_a.none(), "questions"_a.none(), nb::kw_only(),
           "model"_a.none() = nb::none(), "retry"_a.none() = nb::none(), "timeout"_a.none() = nb::none(),
           "extra_headers"_a.none() = nb::none(), "extra_body"_a.none() = nb::none(),
           "POST /v1/systemone: answers the named questions about the state; a coroutine of the response.");
  bind_lifecycle(client, {.qualname = q,
                          .close = "aclose",
                          .close_doc = "Releases the client's own connections.",
                          .repr = "AsyncTypeSafeClient",
                          .shown_url = [](const TypeSafeClient& c) { return c.base_url; }});
}

}  // namespace inference::providers
