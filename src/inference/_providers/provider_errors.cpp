// The error classes of our provider clients: ravu_inference._providers.<family>.
#include "inference/_providers/provider_errors.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "inference/exceptions/exceptions.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "inference/exceptions/retry_delay.h"
#include "inference/providers.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/refusal.h"

namespace inference::exceptions::providers {
namespace {

// The families, one per provider table row with an `errors` facet.
enum class Family {
// Each provider row with an `errors` facet expands to one enumerator here and to one string in
// `kModules`. Both lists come from the same file in the same order, so a Family's number is also
// its index there and in `family_classes`.
#define ERRORS(M, Family, module) Family,
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, ...) \
  RAVU_FACET(ERRORS, errors, M)
#include "inference/providers.def"
#undef PROVIDER
#undef ERRORS
};


constexpr const char* kPackage = "ravu_inference._providers";
constexpr const char* kErrorsModule = "ravu_inference._providers._errors";

// How the one-line text of an error reads, as the family's client library writes it.
enum class Text {
  ErrorCode,  // "Error code: 429 - <message>"
  Google,     // "429 RESOURCE_EXHAUSTED. <message>"
  Bedrock,    // "An error occurred (<code>) when calling the <operation> operation: <message>"
  Cohere,     // "status_code: 429, body: <message>"
  Aiohttp,    // "429, message='<message>'"
  Status,     // "429 <message>"
};

// A class of the family; `status` or `grpc` (Google's status name) selects it for a reply.
// `field` is one more field the class carries besides the family's.
struct ClassRow {
  // A row with status 0 and no `grpc` is not chosen by the first two lookups of `status_error`; it
  // is reached as the family's `server` class or by Python code naming it.
  const char* name;
  int status = 0;
  const char* grpc = nullptr;
  const char* field = nullptr;
};

struct FamilyTable {
  Family id;
  const char* base;    // the status-error class every other class derives from
  std::initializer_list<ClassRow> classes;
  const char* server;  // for a 5xx status without a class of its own
  std::initializer_list<const char*> fields;
  Text text;
  bool inner_body;     // `body` is the body's "error" object, as the OpenAI library keeps it
};

// The order of families is free, since `table_of` searches by `id`. Within a family the first
// matching row wins, and a status name is tried before an HTTP status: a Google 403 that says
// PERMISSION_DENIED becomes PermissionDenied, and one without a known name becomes Forbidden. A
// Google 503 has no row and no `server` class, so it falls to the base APIError.
constexpr FamilyTable kFamilies[] = {
    {Family::OpenAI, "APIStatusError",
     {{"BadRequestError", 400}, {"AuthenticationError", 401}, {"PermissionDeniedError", 403},
      {"NotFoundError", 404}, {"ConflictError", 409}, {"UnprocessableEntityError", 422},
      {"RateLimitError", 429}, {"InternalServerError"}},
     "InternalServerError",
     {"message", "status_code", "code", "type", "param", "body", "response"},
     Text::ErrorCode, true},
    {Family::Anthropic, "APIStatusError",
     {{"BadRequestError", 400}, {"AuthenticationError", 401}, {"PermissionDeniedError", 403},
      {"NotFoundError", 404}, {"ConflictError", 409}, {"RequestTooLargeError", 413},
      {"UnprocessableEntityError", 422}, {"RateLimitError", 429},
      {"ServiceUnavailableError", 503}, {"DeadlineExceededError", 504},
      {"OverloadedError", 529}, {"InternalServerError"}},
     "InternalServerError", {"message", "status_code", "body", "response"}, Text::ErrorCode,
     false},
    {Family::Google, "APIError",
     {{"InvalidArgument", 0, "INVALID_ARGUMENT"}, {"FailedPrecondition", 0, "FAILED_PRECONDITION"},
      {"OutOfRange", 0, "OUT_OF_RANGE"}, {"Unauthenticated", 401, "UNAUTHENTICATED"},
      {"PermissionDenied", 0, "PERMISSION_DENIED"}, {"Forbidden", 403},
      {"NotFound", 404, "NOT_FOUND"}, {"Aborted", 0, "ABORTED"},
      {"AlreadyExists", 0, "ALREADY_EXISTS"}, {"ResourceExhausted", 0, "RESOURCE_EXHAUSTED"},
      {"TooManyRequests", 429}, {"InternalServerError", 500, "INTERNAL"},
      {"DataLoss", 0, "DATA_LOSS"}, {"DeadlineExceeded", 0, "DEADLINE_EXCEEDED"},
      {"BadGateway", 502}, {"GatewayTimeout", 504}},
     nullptr, {"message", "code", "status", "details", "body", "response"}, Text::Google, false},
    {Family::Bedrock, "ClientError", {}, nullptr, {"response", "operation_name"},
     Text::Bedrock, false},
    {Family::Cohere, "ApiError",
     {{"BadRequestError", 400}, {"UnauthorizedError", 401}, {"ForbiddenError", 403},
      {"NotFoundError", 404}, {"UnprocessableEntityError", 422}, {"TooManyRequestsError", 429},
      {"InvalidTokenError", 498}, {"ClientClosedRequestError", 499},
      {"InternalServerError", 500}, {"NotImplementedError", 501},
      {"ServiceUnavailableError", 503}, {"GatewayTimeoutError", 504}},
     nullptr, {"status_code", "headers", "body"}, Text::Cohere, false},
    {Family::TwelveLabs, "APIStatusError",
     {{"BadRequestError", 400}, {"AuthenticationError", 401}, {"PermissionDeniedError", 403},
      {"NotFoundError", 404}, {"ConflictError", 409}, {"UnprocessableEntityError", 422},
      {"RateLimitError", 429}, {"InternalServerError"}},
     "InternalServerError", {"message", "status_code", "body", "response"}, Text::ErrorCode,
     false},
    {Family::Voyage, "APIError",
     {{"InvalidRequestError", 400}, {"AuthenticationError", 401}, {"RateLimitError", 429},
      {"ServerError", 500}, {"ServiceUnavailableError", 503}},
     nullptr, {"status_code", "code", "headers", "body", "response"}, Text::ErrorCode, false},
    {Family::TypeSafe, "TypeSafeAPIError",
     {{"TypeSafeBadRequestError", 400}, {"TypeSafeAuthenticationError", 401},
      {"TypeSafePermissionDeniedError", 403}, {"TypeSafeNotFoundError", 404},
      {"TypeSafeUnprocessableEntityError", 422},
      {"TypeSafeRateLimitError", 429, nullptr, "retry_after_ms"}, {"TypeSafeInternalServerError"},
      {"TypeSafeAPIResponseValidationError", 0, nullptr, "field_path"}},
     "TypeSafeInternalServerError", {"status", "body", "headers", "endpoint"}, Text::Status, false},
    {Family::Jina, "ClientResponseError", {}, nullptr, {"status", "message", "headers"},
     Text::Aiohttp, false},
    {Family::HuggingFace, "HfHubHTTPError", {}, nullptr, {"response"}, Text::ErrorCode, false},
};

// The Python classes made for one family. The row pointers refer to the static `kFamilies` table,
// so they stay valid for the life of the process.
struct FamilyClasses {
  rt::py::Immortal base;
  std::vector<std::pair<const ClassRow*, rt::py::Immortal>> classes;
};

// The modules, ravu_inference._providers.<module>, by Family.
constexpr const char* kModules[] = {
#define ERRORS(M, Family, module) #module,
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, ...) \
  RAVU_FACET(ERRORS, errors, M)
#include "inference/providers.def"
#undef PROVIDER
#undef ERRORS
};
constexpr size_t kFamilyCount = std::size(kModules);

// Every family of the provider table has its class table here, and only those do.
constexpr bool tables_complete() {
  // Equal counts together with every index being found mean that each family has exactly one
  // table; a duplicate would leave some other index without one.
  if (std::size(kFamilies) != kFamilyCount) return false;
  for (size_t i = 0; i < kFamilyCount; ++i) {
    bool found = false;
    for (const FamilyTable& t : kFamilies) found |= static_cast<size_t>(t.id) == i;
    if (!found) return false;
  }
  return true;
}

// Because this is checked at compile time, `table_of` can search without a failure path.
static_assert(tables_complete(), "an `errors` facet of the provider table has no class table here");

const FamilyTable& table_of(Family family) {
  for (const FamilyTable& t : kFamilies)
    if (t.id == family) return t;
  return kFamilies[0];  // unreachable: checked above
}

// Indexed by Family and filled once by `init_modules`, which has to run before `status_error` can
// pick a class.
FamilyClasses family_classes[kFamilyCount];
rt::py::Immortal error_response;
// Empty until `init_response` runs; `own_failure` and `is_reply_fault` test one of them first and
// answer "not ours" while it is unset.
rt::py::Immortal missing_api_key_class, unusable_reply_class, client_usage_class;
rt::py::Immortal unexpected_argument_class;
rt::py::Immortal rpc_error_class;
rt::py::Immortal status_code_enum;

// Every family class takes the text and its fields by keyword, as `raise X(text, ...)`.
void family_error_init(nb::args args, nb::kwargs kwargs) {
  // `args` includes self, so one entry means no text was given and two mean self and the text.
  if (nb::len(args) < 1 || nb::len(args) > 2)
    rt::py::raise_type_error("A provider error takes the error text and keyword fields");
  nb::handle self = args[0];
  nb::object text = nb::len(args) == 2 ? nb::object(args[1]) : nb::object(nb::str(""));
  // Just the text goes to Exception, which takes no keywords; this makes `str(error)` the text
  // alone.
  nb::handle(PyExc_Exception).attr("__init__")(self, text);
  // Read through the instance, so a subclass with a longer `_fields` accepts its extra field:
  // `retry_after_ms` is known to TypeSafeRateLimitError but not to its siblings.
  nb::object fields = self.attr("_fields");
  for (auto [key, value] : kwargs) {
    int known = PySequence_Contains(fields.ptr(), key.ptr());
    if (known < 0) throw nb::python_error();
    if (!known)
      rt::py::raise_type_error("unexpected field " + rt::py::repr(key) + " of " +
                               rt::py::str(self.attr("__class__").attr("__name__")));
  }
  for (nb::handle field : fields) {
    PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), field.ptr());
    if (!given && PyErr_Occurred()) throw nb::python_error();
    // Fields that were not given are set to None, so code handling an error can read any field of
    // its class without testing for it first.
    nb::setattr(self, field, given ? nb::handle(given) : nb::handle(Py_None));
  }
}

nb::object make_class(const char* name, const char* module, nb::handle base, nb::handle fields,
                      const std::string& doc) {
  rt::py::ClassBuilder b(name, module);
  b.doc(doc);
  b.base(base);
  // Just the family's root class gets `_fields` and the constructor; the others inherit both, and
  // for them the `fields` argument goes unused.
  if (base.ptr() == PyExc_Exception) {
    b.attr("_fields", fields);
    b.function("__init__", rt::py::make_function(
                               nb::cpp_function(&family_error_init),
                               {"__init__", std::string(name) + ".__init__", module, nullptr,
                                rt::py::make_signature({"self", "message=", "**fields"})}));
  }
  return b.build();
}

// The provider's own words: the "message" of the body's error object, else the body.
nb::object provider_message(nb::handle body, long status) {
  using strategy::is_mapping;
  using strategy::item;
  // An empty text is passed over so that the error ends up with the status phrase and not with
  // nothing.
  if (PyUnicode_Check(body.ptr()) && PyUnicode_GetLength(body.ptr()) > 0) return nb::borrow(body);
  if (!body.is_none() && is_mapping(body)) {
    // The nested form is tried first: {"error": {"message": "x"}}, {"error": "x"} and {"detail":
    // "x"} all give "x". A value that is not text is skipped, so an error object without a usable
    // message falls through to the top-level keys.
    nb::object error = item(body, "error");
    if (is_mapping(error)) {
      nb::object message = item(error, "message");
      if (PyUnicode_Check(message.ptr())) return message;
    }
    if (PyUnicode_Check(error.ptr())) return error;
    for (const char* key : {"message", "detail", "Message"}) {
      nb::object message = item(body, key);
      if (PyUnicode_Check(message.ptr())) return message;
    }
    // No known key held a text, so the whole mapping is shown as JSON. `default=str` turns values
    // that JSON cannot express into text instead of raising while an error is being built.
    static constinit rt::py::Once dumps{[] { return rt::py::lookup("json.dumps"); }};
    return dumps(body, nb::arg("default") = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  }
  static constinit rt::py::Once http_status{[] { return rt::py::lookup("http.HTTPStatus"); }};
  // A 404 without a usable body gives "Not Found". HTTPStatus raises ValueError for a number it
  // does not know, such as 599, and the message is then empty.
  try {
    return http_status(status).attr("phrase");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return nb::str("");
  }
}

nb::object one_line(nb::handle text) {
  // The pair "\r\n" is replaced first so that it becomes one space and not two.
  return nb::str(text).attr("replace")("\r\n", " ").attr("replace")("\n", " ").attr("replace")("\r", " ");
}

nb::object header(nb::handle headers, const char* name) {
  if (headers.is_none()) return nb::none();
  try {
    // The headers may be any object, so one without a working `get` counts as lacking the header.
    // KeyboardInterrupt and its like do not derive from Exception and still pass through.
    return headers.attr("get")(name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

// Bedrock's error code: the x-amzn-ErrorType header ("ValidationException:http://..."),
// else the body's "__type" or "code".
nb::object bedrock_code(nb::handle body, nb::handle headers) {
  nb::object type = header(headers, "x-amzn-ErrorType");
  if (PyUnicode_Check(type.ptr())) return type.attr("split")(":")[0];
  if (!body.is_none() && strategy::is_mapping(body)) {
    for (const char* key : {"__type", "code"}) {
      nb::object code = strategy::item(body, key);
      // The type may carry a namespace: "ns#ThrottlingException" gives "ThrottlingException", and
      // a code without "#" is returned whole.
      if (PyUnicode_Check(code.ptr())) return code.attr("rsplit")("#")[-1];
    }
  }
  return nb::str("Unknown");
}

}  // namespace

// The family's error for an HTTP error reply: the class its client library raises for
// `status`, carrying the fields that family's strategy reads. `body` is the parsed JSON
// body (or its text, or None); `response` the transport's response (a small stand-in
// holding `status_code` and `headers` is made when it is invalid or None); `operation`
// the API operation (Bedrock's error text names it).
nb::object status_error(Family family, long status, nb::handle body, nb::handle headers,
                        nb::handle response, std::string_view operation) {
  size_t index = static_cast<size_t>(family);
  const FamilyTable& table = table_of(family);
  const FamilyClasses& classes = family_classes[index];
  // An invalid handle, as a C++ caller may pass, is treated like None, so the code below has one
  // empty case to handle.
  nb::object body_obj = body.is_valid() ? nb::borrow(body) : nb::none();
  nb::object headers_obj = headers.is_valid() && !headers.is_none() ? nb::borrow(headers) : nb::object(nb::dict());
  nb::object inner = nb::none();
  if (!body_obj.is_none() && strategy::is_mapping(body_obj)) {
    nb::object error = strategy::item(body_obj, "error");
    // The mapping that holds the error's details: the nested "error" object when there is one,
    // else the body itself for services that put the details at the top. It stays None for a text
    // body, and `inner_item` then answers None for each key.
    inner = strategy::is_mapping(error) ? error : body_obj;
  }
  auto inner_item = [&](const char* key) { return inner.is_none() ? nb::none() : strategy::item(inner, key); };

  // The class the family's library raises for this reply.
  nb::handle cls = *classes.base;
  nb::object grpc = inner_item("status");
  bool chosen = false;
  // The body's "status" is used as a name only when it is text; a service that puts a number there
  // is matched by HTTP status below.
  if (PyUnicode_Check(grpc.ptr())) {
    std::string name = nb::cast<std::string>(grpc);
    for (const auto& [c, k] : classes.classes)
      if (c->grpc && name == c->grpc) { cls = *k; chosen = true; break; }
  }
  // The HTTP status comes second because it is the coarser of the two: several status names can
  // arrive under one number.
  if (!chosen) {
    for (const auto& [c, k] : classes.classes)
      if (c->status && c->status == status) { cls = *k; chosen = true; break; }
  }
  // A 502 from the OpenAI family has no row and becomes InternalServerError, while Anthropic's 503
  // was already matched by its own row. Families without a `server` class keep the base class.
  if (!chosen && table.server && status >= 500 && status < 600) {
    for (const auto& [c, k] : classes.classes)
      if (std::string_view(c->name) == table.server) { cls = *k; break; }
  }

  nb::object message = one_line(provider_message(body_obj, status));
  // Worked out once because Bedrock uses it twice, in the text and in the shaped response.
  nb::object code = table.id == Family::Bedrock ? bedrock_code(body_obj, headers_obj) : nb::none();
  nb::object text;
  switch (table.text) {
    case Text::ErrorCode:
      text = nb::str("Error code: {} - {}").format(status, message);
      break;
    case Text::Google:
      text = nb::str("{} {}. {}").format(status, PyUnicode_Check(grpc.ptr()) ? grpc : nb::object(nb::str("")), message);
      break;
    case Text::Bedrock:
      text = nb::str("An error occurred ({}) when calling the {} operation: {}")
                 .format(code, operation.empty() ? nb::str("unknown") : nb::str(operation.data(), operation.size()), message);
      break;
    case Text::Cohere:
      text = nb::str("status_code: {}, body: {}").format(status, message);
      break;
    case Text::Aiohttp:
      // `!r` makes Python choose and escape the quotes, so a message containing a quote still
      // reads unambiguously.
      text = nb::str("{}, message={!r}").format(status, message);
      break;
    case Text::Status:
      text = nb::str("{} {}").format(status, message);
      break;
  }

  nb::object response_obj = response.is_valid() && !response.is_none()
                                ? nb::borrow(response)
                                : error_response(status, headers_obj);
  nb::dict kw;
  // Builds one keyword per declared field, which is what `family_error_init` will accept. The same
  // name can mean different things: "code" is the HTTP status for Google and the body's own code
  // elsewhere, while "status" is Google's status name and the HTTP number elsewhere.
  for (const char* field : table.fields) {
    std::string_view f(field);
    nb::object value = nb::none();
    if (f == "message") value = message;
    else if (f == "status_code") value = nb::int_(status);
    else if (f == "status") value = table.id == Family::Google ? grpc : nb::object(nb::int_(status));
    else if (f == "code") value = table.id == Family::Google ? nb::object(nb::int_(status)) : inner_item("code");
    else if (f == "type") value = inner_item("type");
    else if (f == "param") value = inner_item("param");
    else if (f == "details") value = inner_item("details");
    else if (f == "body") value = table.inner_body ? inner : body_obj;
    else if (f == "headers") value = headers_obj;
    else if (f == "operation_name") value = nb::str(operation.data(), operation.size());
    else if (f == "response") {
      // Bedrock callers expect the dictionary that botocore puts on its ClientError, with the code
      // at response["Error"]["Code"], so the transport's response object is not used here.
      if (table.id == Family::Bedrock) {
        nb::dict error, metadata, shaped;
        error["Code"] = code;
        error["Message"] = message;
        metadata["HTTPStatusCode"] = nb::int_(status);
        metadata["HTTPHeaders"] = headers_obj;
        shaped["Error"] = error;
        shaped["ResponseMetadata"] = metadata;
        value = shaped;
      } else {
        value = response_obj;
      }
    }
    kw[field] = value;
  }
  // For this family a 429 selects TypeSafeRateLimitError, the one class whose `_fields` has
  // `retry_after_ms`; giving that keyword to another class would be refused by the constructor.
  // The value is None when the headers name no delay.
  if (table.id == Family::TypeSafe && status == 429) {
    std::optional<double> wait = header_delay(headers_obj, DelayUnit::Milliseconds);
    kw["retry_after_ms"] = wait ? nb::object(nb::float_(*wait)) : nb::none();
  }
  // The error is returned and not raised, so the caller decides when to raise it and what to
  // attach to it.
  return cls(text, **kw);
}

namespace {

nb::str text_of(std::string_view text) { return nb::str(text.data(), text.size()); }

// At most `limit` characters of what came, quoted; bytes that are not UTF-8 are replaced.
std::string quoted(std::string_view came, Py_ssize_t limit = 200) {
  // The limit counts characters of the decoded text, not bytes. Escapes added by repr come on top,
  // so the result can be longer than the limit.
  const Py_ssize_t kQuoted = limit;
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(came.data(), static_cast<Py_ssize_t>(came.size()), "replace"));
  if (!text.is_valid()) throw nb::python_error();
  // Noted before the text is shortened, since afterwards its length no longer tells whether
  // something was cut. The dots go outside the quotes to show that they are not part of the data.
  bool cut = PyUnicode_GetLength(text.ptr()) > kQuoted;
  if (cut) text = nb::steal(PyUnicode_Substring(text.ptr(), 0, kQuoted));
  if (!text.is_valid()) throw nb::python_error();
  return rt::py::repr(text) + (cut ? "..." : "");
}

// `came` with every run of characters shaped like a credential masked: 20 or more
// letters, digits and token punctuation mixing upper and lower case with digits (keys,
// bearer tokens), or 32 or more mixing letters with digits (hexadecimal secrets).
std::string masked(std::string_view came) {
  auto token = [](unsigned char c) {
    // Setting bit 0x20 folds upper case onto lower, so one range test covers both. Bytes of 0x80
    // and above match none of these tests and end a run.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' ||
           c == '+' || c == '=';
  };
  std::string out;
  out.reserve(came.size());
  for (size_t i = 0; i < came.size();) {
    if (!token(came[i])) {
      out += came[i++];
      continue;
    }
    size_t j = i;
    bool upper = false, lower = false, digit = false;
    // Takes the longest run from `i` and notes which kinds of characters it holds; the run is then
    // masked or copied as a whole.
    for (; j < came.size() && token(came[j]); ++j) {
      auto c = static_cast<unsigned char>(came[j]);
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      digit |= c >= '0' && c <= '9';
    }
    size_t n = j - i;
    // "model_not_found_for_this_account" has 32 characters but no digit and is kept. A
    // 36-character UUID with its dashes is one run and, having letters and digits, is masked even
    // in lower case.
    if ((n >= 20 && upper && lower && digit) || (n >= 32 && (upper || lower) && digit))
      out += "[redacted]";
    else
      out.append(came.substr(i, n));
    i = j;
  }
  return out;
}

}  // namespace

void raise_missing_api_key(std::string_view text, std::string_view argument, std::string_view variable) {
  // The attributes carry the two names separately from the text, so that `own_failure` can write
  // its own sentence from them.
  nb::object error = missing_api_key_class(text_of(text));
  error.attr("argument") = text_of(argument);
  error.attr("variable") = text_of(variable);
  raise_instance(error);
}

// Makes the error without raising it, for callers that pass it on as a value;
// `raise_unusable_reply` is the raising form.
nb::object unusable_reply(std::string_view what, std::string_view came) {
  return unusable_reply_class(nb::str((std::string(what) + ": " + quoted(came)).c_str()));
}

nb::object unusable_reply(std::string_view text) { return unusable_reply_class(text_of(text)); }

void raise_unusable_reply(std::string_view what, std::string_view came) {
  raise_instance(unusable_reply(what, came));
}

namespace {

std::string foreign_text(std::string_view what, std::string_view came) {
  constexpr size_t kSeen = 160;  // bytes read for the prefix: a credential at its end is seen whole
  // Masking comes before shortening: cut to 64 characters first, a long key could be left with a
  // stub of under 20 characters, which no longer has the shape that `masked` looks for.
  std::string shown = quoted(masked(came.substr(0, kSeen)), 64);
  // Masking can shrink the 160 bytes read to fewer than 64 characters, in which case `quoted` adds
  // no dots although more data followed.
  if (came.size() > kSeen && !shown.ends_with("...")) shown += "...";
  return std::string(what) + ": " + shown;
}

std::string not_utf8_text(std::string what, std::string_view data, size_t bad) {
  // What is shown ends just after the first bad byte, from the start of a character.
  bad = std::min(bad, data.size());
  // The window opens up to 40 bytes before the bad byte and takes 60 bytes: for a bad byte at 100
  // it covers bytes 60 to 119, and for one at 10 it starts at 0. The loop then steps over UTF-8
  // continuation bytes, so the window does not begin in the middle of a character.
  size_t from = bad > 40 ? bad - 40 : 0;
  while (from > 0 && from < bad && (static_cast<unsigned char>(data[from]) & 0xc0) == 0x80) ++from;
  // An offset at or past the end means that the position is not known, and the text then names
  // none. `own_failure` uses this when it cannot read the offset.
  if (bad < data.size()) what += ", at byte " + std::to_string(bad);
  return foreign_text(what, (from ? "..." : "") + std::string(data.substr(from, 60)));
}

}  // namespace

nb::object foreign_reply(std::string_view what, std::string_view came) {
  return unusable_reply_class(nb::str(foreign_text(what, came).c_str()));
}

// Returns the error for data that failed to decode at byte `bad`; `own_failure` words the same
// kind of failure through `not_utf8_text` without making this class.
nb::object not_utf8(std::string what, std::string_view data, size_t bad) {
  return unusable_reply_class(nb::str(not_utf8_text(std::move(what), data, bad).c_str()));
}

void raise_client_usage(std::string_view text) { raise_instance(client_usage_class(text_of(text))); }

void raise_unexpected_argument(std::string_view callee, nb::handle argument, std::string_view text) {
  nb::object name = nb::str(argument);
  nb::object message = text_of(text);
  // An empty `text` asks for the wording Python itself uses for a keyword that a function does not
  // take.
  if (text.empty()) message = nb::str("{}() got an unexpected keyword argument {!r}").format(text_of(callee), name);
  nb::object error = unexpected_argument_class(message);
  // Read back by `own_failure`, which names the method and the argument in its own message.
  error.attr("callee") = text_of(callee);
  error.attr("argument") = name;
  raise_instance(error);
}

nb::object own_failure(nb::handle error, nb::handle class_name) {
  // Turns a failure raised on the client side into one of our error classes, or returns an invalid
  // object when the error is not one of those known here. Callers must test `is_valid()` before
  // using the result.
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  auto build = [&](Kind kind, nb::handle message) {
    return error_class(kind)(nb::arg("message") = message, nb::arg("class_name") = class_name,
                             nb::arg("error") = error);
  };
  // Matches subclasses as well, as an `except` clause would.
  auto is = [&](nb::handle cls) { return PyErr_GivenExceptionMatches(error.ptr(), cls.ptr()) != 0; };
  if (!PyExceptionInstance_Check(error.ptr()) || !missing_api_key_class) return nb::object();
  // A bound of the client's own, whoever raised it: neither the provider's failure nor one
  // that waiting mends.
  if (nb::object refused = rt::py::find_refusal(error); refused.is_valid()) {
    nb::dict debug;
    // A refusal without a `limit` is not about a passed bound, so the sentence about meeting the
    // same limit again is left out for it.
    nb::object limit = nb::getattr(refused, "limit", nb::none());
    debug["limit"] = limit;
    // A passed bound says what the client then did; a protocol breach or a text that
    // already says it stands as it is.
    std::string said = rt::py::display(refused.attr("client_refusal"));
    // The search for ": the client " keeps the explanation from being added to a text that already
    // has one.
    if (limit.is_none() || said.find(": the client ") != std::string::npos)
      said += ".";
    else
      said += ": the client stopped reading it, and asking again meets the same limit.";
    nb::object text = nb::str(said.c_str(), said.size());
    return error_class(Kind::InvokerRuntime)(nb::arg("message") = text, nb::arg("class_name") = class_name,
                                             nb::arg("debug_info") = debug, nb::arg("error") = error);
  }
  if (is(*unexpected_argument_class)) {
    nb::object callee = nb::getattr(error, "callee", nb::none());
    nb::object argument = nb::getattr(error, "argument", nb::none());
    // Both names are needed for the sentence below; an error raised without them is reported in
    // its own words.
    if (PyUnicode_Check(callee.ptr()) && PyUnicode_Check(argument.ptr()))
      return build(Kind::ProviderInvalidArgs,
                   nb::str("{}() takes no argument `{}`: the provider's client refused it. Check the "
                           "hyperparameters and keyword arguments given for this model.")
                       .format(callee, argument));
    return build(Kind::ProviderInvalidArgs, nb::str(error));
  }
  // Reported as an authentication failure, because the remedy is to supply a key. The sentence is
  // rebuilt from the two attributes when both are present.
  if (is(*missing_api_key_class)) {
    nb::object argument = nb::getattr(error, "argument", nb::none());
    nb::object variable = nb::getattr(error, "variable", nb::none());
    if (argument.is_none() || variable.is_none()) return build(Kind::ProviderAuth, nb::str(error));
    return build(Kind::ProviderAuth,
                 nb::str("No API key was found: pass `{}` or set the `{}` environment variable.")
                     .format(argument, variable));
  }
  // Besides the error itself, its direct cause is examined next, so a wrapper raised `from` an
  // unusable reply is reported with the inner text. Causes further down the chain are not
  // followed.
  if (is(*unusable_reply_class)) return build(Kind::ProviderInternal, nb::str(error));
  if (nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
      cause.is_valid() && PyErr_GivenExceptionMatches(cause.ptr(), unusable_reply_class.ptr()))
    return build(Kind::ProviderInternal, nb::str(cause));
  // The call could not be made at all, so this becomes a runtime error of the invoker and not one
  // of the provider kinds.
  if (is(*client_usage_class)) return build(Kind::InvokerRuntime, nb::str(error));
  if (is(*decode_error)) {
    // JSONDecodeError keeps the whole input in `doc`, and `quoted` shows at most its first 200
    // characters. If `doc` is not text, the message shows an empty quotation.
    nb::object doc = nb::getattr(error, "doc", nb::none());
    std::string came = PyUnicode_Check(doc.ptr()) ? rt::py::display(doc) : std::string();
    std::string text = "The provider sent JSON that cannot be read (" +
                       rt::py::display(nb::getattr(error, "msg", nb::str(""))) + "): " + quoted(came);
    return build(Kind::ProviderInternal, nb::str(text.data(), text.size()));
  }
  // A reply body that is not UTF-8 (a stream's events are named where they are read).
  if (is(nb::handle(PyExc_UnicodeDecodeError))) {
    nb::object data = nb::getattr(error, "object", nb::none());
    nb::object start = nb::getattr(error, "start", nb::none());
    // Python lets these attributes be replaced, so their types are checked before the raw bytes
    // are used; with other types the error is left as not recognised.
    if (PyBytes_Check(data.ptr()) && PyLong_Check(start.ptr())) {
      std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
      size_t bad = PyLong_AsSize_t(start.ptr());
      // The maximum value doubles as the error signal, so PyErr_Occurred decides. A negative or
      // oversized offset lands here; the exception is cleared, and the end of the data stands for
      // an unknown position.
      if (bad == static_cast<size_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        bad = bytes.size();
      }
      std::string text = not_utf8_text("The provider sent a body that is not UTF-8", bytes, bad);
      return build(Kind::ProviderInternal, nb::str(text.data(), text.size()));
    }
  }
  // Not one of the client's own failures: the caller goes on with its other rules.
  return nb::object();
}

bool is_reply_fault(nb::handle error, bool json_errors) {
  // Answers whether the reply itself was at fault, without building an error as `own_failure`
  // does. `json_errors` lets the caller say whether JSON that does not parse counts, since such an
  // error may also come from text that was not a reply.
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  if (!PyExceptionInstance_Check(error.ptr()) || !unusable_reply_class) return false;
  auto is = [](nb::handle e, nb::handle cls) { return PyErr_GivenExceptionMatches(e.ptr(), cls.ptr()) != 0; };
  if (is(error, *unusable_reply_class) || (json_errors && is(error, *decode_error))) return true;
  // A body that is not UTF-8 (a results file's lines are read as text, each line by itself).
  if (is(error, PyExc_UnicodeDecodeError) && PyBytes_Check(nb::getattr(error, "object", nb::none()).ptr()))
    return true;
  // GetCause returns a new reference, hence the steal, and null when there is no cause. One level
  // is examined, as in `own_failure`.
  nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
  return cause.is_valid() && is(cause, *unusable_reply_class);
}

nb::object rpc_error(std::string_view status_name, std::string_view details) {
  // Looks the member up by name, as `StatusCode["NOT_FOUND"]` does in Python, so an unknown name
  // raises KeyError.
  nb::object code = status_code_enum.attr("__getitem__")(nb::str(status_name.data(), status_name.size()));
  return rpc_error_class(code, nb::str(details.data(), details.size()));
}

namespace {

// xAI's client fails with gRPC errors: `code()` and `details()` as grpc.aio.AioRpcError has.
void rpc_init(nb::handle self, nb::handle code, nb::object details) {
  nb::object text = nb::str("<AioRpcError of RPC that terminated with: status = {}, details = {!r}>")
                        .format(code, details);
  // The exception's text is flattened to one line, while `_code` and `_details` keep the values
  // exactly as given.
  nb::handle(PyExc_Exception).attr("__init__")(self, one_line(text));
  nb::setattr(self, "_code", code);
  nb::setattr(self, "_details", details);
}

void init_xai() {
  nb::module_ m = rt::py::define_module("ravu_inference._providers.xai", "Errors of the xAI gRPC client.");
  nb::list members;
  // The order matters: each name is numbered by its position, which gives gRPC's own codes, from
  // OK as 0 through NOT_FOUND as 5 to UNAUTHENTICATED as 16. Inserting or moving a name would
  // renumber those after it.
  const char* names[] = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
                         "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
                         "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED",
                         "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  int value = 0;
  for (const char* n : names) members.append(nb::make_tuple(n, value++));
  // `module` is given because Enum's functional form otherwise guesses it from the calling frame,
  // and pickling a member depends on that name.
  status_code_enum = rt::py::lookup("enum.Enum")("StatusCode", members, nb::arg("module") = "ravu_inference._providers.xai");
  m.attr("StatusCode") = *status_code_enum;

  rt::py::ClassBuilder b("AioRpcError", "ravu_inference._providers.xai");
  b.doc("A failed gRPC call: `code()` gives its `StatusCode`, `details()` the service's message.");
  b.base(PyExc_Exception);
  b.method("__init__", &rpc_init, nb::arg("self"), nb::arg("code"), nb::arg("details").none() = "");
  // `code` and `details` are methods and not properties, so handlers written for grpc's errors can
  // call them unchanged.
  b.method("code", [](nb::handle self) { return self.attr("_code"); }, nb::arg("self"));
  b.method("details", [](nb::handle self) { return self.attr("_details"); }, nb::arg("self"));
  rpc_error_class = b.build();
  m.attr("AioRpcError") = *rpc_error_class;
  m.def("_rpc_error", [](std::string_view name, std::string_view details) { return rpc_error(name, details); },
        nb::arg("status"), nb::arg("details") = "",
        "The error of a call that ended with the gRPC status named `status`.");
}

void init_response() {
  nb::module_ m = rt::py::define_module(kErrorsModule, "Pieces shared by the provider error classes.");
  rt::py::ClassBuilder b("ErrorResponse", kErrorsModule);
  b.doc("The status and headers of an error reply, where no transport response is at hand.");
  // Carries just the two attributes that `status_error` has at hand. None for the headers becomes
  // an empty dict, so reading a header needs no None check.
  b.method("__init__", [](nb::handle self, nb::handle status_code, nb::handle headers) {
             nb::setattr(self, "status_code", status_code);
             nb::setattr(self, "headers", headers.is_none() ? nb::object(nb::dict()) : nb::borrow(headers));
           }, nb::arg("self"), nb::arg("status_code").none(), nb::arg("headers").none() = nb::none());
  b.method("__repr__", [](nb::handle self) {
             return nb::str("<ErrorResponse [{}]>").format(self.attr("status_code"));
           }, nb::arg("self"));
  error_response = b.build();
  m.attr("ErrorResponse") = *error_response;

  auto make = [&](const char* name, nb::handle bases, const char* doc) {
    std::string full = std::string(kErrorsModule) + "." + name;
    // CPython requires a dotted name here and takes the class's `__module__` from the part before
    // the last dot. `bases` may be one class or a tuple of them.
    nb::object cls = nb::steal(PyErr_NewExceptionWithDoc(full.c_str(), doc, bases.ptr(), nullptr));
    if (!cls.is_valid()) throw nb::python_error();
    m.attr(name) = cls;
    return cls;
  };
  // Deriving from both ValueError and TypeError lets existing handlers for either one catch a
  // missing key.
  missing_api_key_class = make(
      "MissingAPIKeyError", nb::make_tuple(nb::handle(PyExc_ValueError), nb::handle(PyExc_TypeError)),
      "No API key was given or found in the environment: `argument` names the argument, "
      "`variable` the environment variable.");
  unusable_reply_class = make("UnusableReplyError", PyExc_Exception,
                              "The provider sent something the client cannot use.");
  client_usage_class = make("ClientUsageError", PyExc_RuntimeError,
                            "The client cannot make the call (closed, or in use on another event loop).");
  // A TypeError, as Python raises for a keyword a function does not take; a ValueError
  // too, as a validated record raises for a field it does not have.
  unexpected_argument_class = make(
      "UnexpectedArgumentError", nb::make_tuple(nb::handle(PyExc_TypeError), nb::handle(PyExc_ValueError)),
      "A client method or request record was given a keyword argument it does not take: "
      "`callee` names the method or record, `argument` the keyword.");
}

}  // namespace

void init_modules() {
  // The package is defined first because the modules that follow are its children; the last
  // argument sets it apart from the plain modules below.
  rt::py::define_module(kPackage, "Private modules of the provider clients.", true);
  init_response();
  for (size_t i = 0; i < kFamilyCount; ++i) {
    const FamilyTable& table = table_of(static_cast<Family>(i));
    std::string module = std::string(kPackage) + "." + kModules[i];
    nb::module_ m = rt::py::define_module(module, "Errors of the provider's client.");
    nb::tuple fields = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(table.fields.size())));
    Py_ssize_t at = 0;
    // PyTuple_SET_ITEM takes over the reference it is given, so the text is released to it;
    // keeping ownership here would free the text twice.
    for (const char* f : table.fields) PyTuple_SET_ITEM(fields.ptr(), at++, nb::str(f).release().ptr());
    FamilyClasses& classes = family_classes[i];
    // The base is made before the other classes because each of them derives from it and inherits
    // its constructor and `_fields`.
    nb::object base = make_class(table.base, module.c_str(), PyExc_Exception, fields,
                                 "An error reply of the provider: its status and the provider's message.");
    classes.base = base;
    m.attr(table.base) = base;
    for (const ClassRow& c : table.classes) {
      // A name already present in the module is reused, so two rows with the same name select one
      // class by different statuses and do not create two classes that `except` would tell apart.
      nb::object cls = nb::getattr(m, c.name, nb::none());
      if (cls.is_none()) {
        cls = make_class(c.name, module.c_str(), base, fields, std::string("An error reply of the provider (") + c.name + ").");
        if (c.field) {
          // The longer tuple is set on this class alone: TypeSafeRateLimitError gets the family's
          // four fields plus "retry_after_ms", and the base keeps four.
          PyObject* more = PySequence_Concat(fields.ptr(), nb::make_tuple(c.field).ptr());
          if (!more) throw nb::python_error();
          cls.attr("_fields") = nb::steal(more);
        }
        m.attr(c.name) = cls;
      }
      // `&c` points into the static table, not at a copy, so it can be kept. Rows are added in
      // table order, which is the order `status_error` searches them in.
      classes.classes.emplace_back(&c, cls);
    }
    // Copied so that the lambda captures a value of its own and does not depend on the loop's
    // reference.
    Family id = table.id;
    m.def("_error_for_status",
          [id](long status_code, nb::handle body, nb::handle headers, nb::handle response,
               std::string_view operation) {
            return status_error(id, status_code, body, headers, response, operation);
          },
          nb::arg("status_code"), nb::arg("body").none() = nb::none(),
          nb::arg("headers").none() = nb::none(), nb::arg("response").none() = nb::none(),
          nb::arg("operation") = "",
          "The error (made, not raised) for an error reply with `status_code` and the parsed "
          "`body`.");
  }
  init_xai();
}

}  // namespace inference::exceptions::providers
