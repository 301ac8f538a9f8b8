// `client.decisions.create(...)` of the OpenAI API client: POST /decisions with the
// provider library's keyword names.
#include <string>

#include "inference/_providers/client_args.h"
#include "inference/_providers/openai_client.h"

namespace inference::providers {
namespace {

constexpr const char* kQualname = "AsyncDecisions.create";
constexpr const char* kFields[] = {"model", "input", "questions", "prompt_cache_key", "prompt_cache_options",
                                   "safety_identifier"};
constexpr const char* kRequired[] = {"input", "model", "questions"};

struct AsyncDecisions {
  nb::object client;
};

bool known(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string_view k = nb::cast<std::string_view>(key);
  for (const char* f : kFields)
    if (k == f) return true;
  return false;
}

rt::coro::Task<nb::object> run(nb::object client, std::string body, CallOptions options) {
  co_return co_await openai_api(client).send("POST", "decisions", std::move(body), std::move(options), false,
                                             Framing::Sse);
}

nb::object create(nb::handle self, const nb::args& args, const nb::kwargs& kwargs) {
  if (Py_ssize_t n = PyTuple_GET_SIZE(args.ptr()))
    rt::py::raise_type_error(std::string(kQualname) + "() takes 0 positional arguments but " + std::to_string(n) +
                             " were given");
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  CallOptions options = take_call_options(given);
  for (nb::handle key : given.keys())
    if (!known(key))
      unexpected_keyword(kQualname, key);
  for (const char* r : kRequired)
    if (!PyDict_GetItemString(given.ptr(), r))
      rt::py::raise_type_error(std::string(kQualname) + "() missing required keyword argument: '" + r + "'");
  // The body keeps the library's field order, whatever order the caller used.
  nb::dict fields;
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
