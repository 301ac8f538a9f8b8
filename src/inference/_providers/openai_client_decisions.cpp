// `client.decisions.create(...)` of the OpenAI API client: POST /decisions with the
// provider library's keyword names.
#include <string>

#include "inference/_providers/api_call.h"
#include "inference/_providers/client_args.h"
#include "inference/_providers/openai_client.h"

namespace inference::providers {
namespace {

// Binds the keywords of a decision request, rebuilds them in a fixed order and posts them through
// the transport of the client that the view holds. `create` does the checking and serialising at
// the call, and `run` sends when the coroutine is awaited.
constexpr const char* kQualname = "AsyncDecisions.create";
// The order here is the order of the request body, so rearranging the names changes what is sent.
constexpr const char* kFields[] = {"model", "input", "questions", "prompt_cache_key", "prompt_cache_options",
                                   "safety_identifier"};
constexpr const char* kRequired[] = {"input", "model", "questions"};

struct AsyncDecisions {
  // Keeps the client, and so its transport, alive for as long as the view exists.
  nb::object client;
};

// Holds `client` in the coroutine frame because `openai_api` returns a reference into it.
rt::coro::Task<nb::object> run(nb::object client, std::string body, CallOptions options) {
  co_return co_await openai_api(client).send("POST", "decisions", std::move(body), std::move(options), false,
                                             Framing::Sse);
}

nb::object create(nb::handle self, const nb::args& args, const nb::kwargs& kwargs) {
  BoundCall bound = bind_call({.qualname = kQualname, .path = "decisions", .fields = kFields, .required = kRequired,
                               .missing = missing_keyword},
                              args, kwargs);
  nb::dict& given = bound.fields;
  CallOptions& options = bound.options;
  // The body keeps the library's field order, whatever order the caller used.
  nb::dict fields;
  // Names the caller left out are skipped: questions, model and input passed in that order are
  // sent as model, input, questions.
  for (const char* f : kFields)
    if (PyObject* v = PyDict_GetItemString(given.ptr(), f)) fields[f] = nb::handle(v);
  nb::object client = nb::cast<AsyncDecisions&>(self).client;
  check_open(openai_api(client).closed());
  std::string body = request_body(fields, options.extra_body);
  return rt::coro::to_python(run(client, std::move(body), std::move(options)),
                             std::string(kOpenAIClientModule) + "." + kQualname);
}

}  // namespace

void bind_openai_decisions(nb::module_& m) {
  nb::class_<AsyncDecisions>(m, "AsyncDecisions", "`client.decisions`.")
      .def("create", &create,
           "POST /decisions: answers the questions about the input; a coroutine of the decision.");
}

nb::object openai_decisions(nb::handle client) { return nb::cast(AsyncDecisions{nb::borrow(client)}); }

}  // namespace inference::providers
