// ravu_inference._providers.huggingface_client: the Hugging Face inference client, with
// the construction arguments and call surface of the provider's asynchronous client
// (`AsyncInferenceClient(...)`, `await client.feature_extraction(...)`), on the
// hf-inference route or a model URL (a Text Embeddings Inference server).
#include "inference/_providers/huggingface_client.h"

#include "inference/_providers/api_call.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/client_args.h"
#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_vectors.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

// Posts a text to a feature-extraction endpoint and hands the reply back to Python as float32
// values with their shape. `construct` settles the key, headers and timeout once and stores them
// in the `ApiClient` that later calls share. `feature_extraction` binds the arguments, chooses the
// model and URL, and returns a coroutine over `run`. When that coroutine is awaited, `run` sends
// the request and `read_reply` checks and rounds the numbers, so a bad argument fails at the call
// and a bad reply at the await.
constexpr const char* kModule = "ravu_inference._providers.huggingface_client";
// Only the starting value: it is published as the module attribute `HF_ROUTER_URL`, and calls read
// the attribute, not this constant.
constexpr const char* kRouter = "https://router.huggingface.co";
constexpr const char* kFeatureExtraction = "AsyncInferenceClient.feature_extraction";
// Feeds both the accepted keywords and the request body, so a name added here is accepted and
// forwarded with no other change.
constexpr const char* kParameters[] = {"normalize", "prompt_name", "truncate", "truncation_direction",
                                       "dimensions", "encoding_format"};

// `model` is the default for calls that name none; `provider` and `timeout` are kept as the caller
// gave them, for the read-only properties.
struct HfClient {
  std::unique_ptr<ApiClient> api;
  nb::object model, provider, timeout;
};

bool is_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// The provider's fault, named as every embedding reader names it.
[[noreturn]] void not_numbers() {
  rt::py::raise_instance(
      exceptions::providers::unusable_reply("The feature-extraction reply is not a rectangular array of numbers."));
}

// The reply's numbers as float32, nested lists kept; `shape` gathered on the way.
nb::object float32_values(nb::handle v, std::vector<Py_ssize_t>& shape, size_t depth) {
  // The first list met at a depth sets that dimension and later lists at the same depth must match
  // it. [[1, 2], [3, 4]] gives shape {2, 2}; [[1, 2], [3]] fails at depth 1, where 1 differs from
  // the recorded 2.
  if (PyList_Check(v.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    if (shape.size() == depth) shape.push_back(n);
    else if (shape.size() < depth || shape[depth] != n) not_numbers();
    nb::list out = nb::steal<nb::list>(PyList_New(n));
    // PyList_SET_ITEM takes over the reference, hence the `release()`. If a nested call throws,
    // the partly filled list is still destroyed properly, because its unset slots are null.
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.ptr(), i, float32_values(PyList_GET_ITEM(v.ptr(), i), shape, depth + 1).release().ptr());
    return out;
  }
  // A number must sit exactly as deep as the shape recorded so far: in [[1], 2] the shape is
  // already {2, 1} when 2 turns up at depth 1, so it is refused. Booleans are excluded by name
  // because Python's bool is a subclass of int.
  if (shape.size() != depth || PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())))
    not_numbers();
  double d = PyFloat_AsDouble(v.ptr());
  // -1 is both a legitimate value and the error return, so only a pending exception marks failure,
  // such as an int too large for a double.
  if (d == -1 && PyErr_Occurred()) throw nb::python_error();
  // The round trip through float drops the extra precision: 0.1 comes out as 0.10000000149011612.
  return nb::float_(static_cast<double>(static_cast<float>(d)));
}

nb::object read_reply(nb::object reply) {
  // Checked before the walk because `float32_values` would accept a bare number at depth 0 and
  // leave the shape empty.
  if (!PyList_Check(reply.ptr())) raise_no_vectors({}, reply);
  FeatureExtraction out;
  out.values = float32_values(reply, out.shape, 0);
  return nb::cast(std::move(out));
}

// The coroutine frame owns `client`, `url` and `body`, so the transport outlives the await even if
// the caller drops the client meanwhile.
rt::coro::Task<nb::object> run(nb::object client, std::string url, std::string body) {
  nb::object reply = co_await nb::cast<HfClient&>(client).api->send("POST", std::move(url), std::move(body), {},
                                                                     false, Framing::Sse);
  co_return read_reply(std::move(reply));
}

nb::object feature_extraction(nb::handle self, const nb::args& args, const nb::kwargs& kwargs) {
  HfClient& c = nb::cast<HfClient&>(self);
  static constexpr const char* kPositional[] = {"text"};
  static constexpr const char* kModel[] = {"model"};
  const Names keywords[] = {kParameters, kModel};
  rt::py::Parameters params = method_parameters(kFeatureExtraction);
  params.positional = kPositional;
  params.required_positional = 1;
  params.keyword_only = keywords;
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  nb::object input = rt::py::bind(params, args, given)[0];
  nb::dict body;
  body["inputs"] = input;
  // A parameter that is absent or None is left out of the body: normalize=True with truncate=None
  // sends only `inputs` and `normalize`.
  for (const char* p : kParameters)
    if (nb::object v = take(given, p); v.is_valid() && !v.is_none()) body[p] = v;
  // None counts as not given, so the client's own model then applies.
  nb::object model = take(given, "model");
  if (!model.is_valid() || model.is_none()) model = c.model;
  if (model.is_none())
    rt::py::raise_value_error("No model given: pass `model` to the client or to the call.");
  std::string id = rt::py::text_argument(model, "model");
  // A URL is used as it stands and a model id is placed in the router path: "org/name" ends in
  // /hf-inference/models/org/name/pipeline/feature-extraction.
  std::string url = is_url(id) ? id
                               : nb::cast<std::string>(nb::str(rt::py::import(kModule).attr("HF_ROUTER_URL"))) +
                                     "/hf-inference/models/" + id + "/pipeline/feature-extraction";
  check_open(c.api->closed());
  return rt::coro::to_python(run(nb::borrow(self), std::move(url), request_body(body, nb::handle())),
                             std::string(kModule) + "." + kFeatureExtraction);
}

void construct(HfClient* self, nb::handle model, nb::handle provider, nb::handle token, nb::handle timeout,
               nb::handle headers, nb::handle api_key) {
  if (!token.is_none() && !api_key.is_none())
    rt::py::raise_value_error("Received both `token` and `api_key` arguments. Please provide only one of them. "
                              "`api_key` is an alias for `token` to make the API compatible with other "
                              "inference clients.");
  if (!provider.is_none()) {
    // The value is checked and stored but does not affect the route, which depends on the model
    // alone.
    std::string p = rt::py::text_argument(provider, "provider");
    if (p != "auto" && p != "hf-inference")
      rt::py::raise_value_error("Provider " + rt::py::quoted(p) +
                                " is not supported by this client; use 'hf-inference' or 'auto'.");
  }
  std::optional<std::string> key = optional_text_argument(token.is_none() ? api_key : token, "token");
  if (!key) key = env_text("HF_TOKEN");
  // Comes after the environment lookup so that an empty key from either source means no
  // Authorization header, not a "Bearer " with nothing behind it.
  if (key && key->empty()) key.reset();
  ClientSettings s;
  if (key) s.headers.emplace_back("Authorization", "Bearer " + *key);
  s.headers.emplace_back("Accept", "application/json");
  if (!headers.is_none())
    for (auto& [n, v] : text_pairs(headers, "headers")) set_pair(s.headers, n, v, true);
  s.timeout = timeout_argument(timeout);
  s.http_client = nb::none();
  s.errors_module = "ravu_inference._providers.huggingface";
  // nanobind passes `__init__` uninitialised storage, so the client is constructed in place, after
  // every check that can throw.
  new (self) HfClient{std::make_unique<ApiClient>(std::move(s)), nb::borrow(model), nb::borrow(provider),
                      nb::borrow(timeout)};
}

}  // namespace

// The pointer refers into the Python object, so it is valid only while `reply` is kept alive.
const FeatureExtraction* feature_extraction_result(nb::handle reply) {
  return nb::isinstance<FeatureExtraction>(reply) ? &nb::cast<FeatureExtraction&>(reply) : nullptr;
}

void init_huggingface_client() {
  using namespace nb::literals;
  nb::module_ m = rt::py::define_module(kModule, "The Hugging Face inference client, over our transport.");
  m.attr("HF_ROUTER_URL") = kRouter;
  const std::string q = std::string(kModule) + ".AsyncInferenceClient.";
  nb::class_<FeatureExtraction>(m, "FeatureExtraction", "A feature-extraction result: float32 values.")
      .def_prop_ro("shape", [](const FeatureExtraction& f) {
        nb::list dims;
        for (Py_ssize_t d : f.shape) dims.append(d);
        return nb::tuple(dims);
      })
      .def("tolist", [](const FeatureExtraction& f) { return rt::py::lookup("copy.deepcopy")(f.values); },
           "The values as nested lists of floats.")
      .def("__len__", [](const FeatureExtraction& f) { return f.shape.empty() ? 0 : f.shape[0]; });
  nb::class_<HfClient> client(m, "AsyncInferenceClient", "Asynchronous client of Hugging Face inference.");
  client.def("__init__", &construct, "model"_a.none() = nb::none(), nb::kw_only(), "provider"_a.none() = nb::none(),
           "token"_a.none() = nb::none(), "timeout"_a.none() = nb::none(), "headers"_a.none() = nb::none(),
           "api_key"_a.none() = nb::none())
      .def_prop_ro("model", [](const HfClient& c) { return c.model; })
      .def_prop_ro("provider", [](const HfClient& c) { return c.provider; })
      .def_prop_ro("timeout", [](const HfClient& c) { return c.timeout; })
      .def("feature_extraction",
           [](nb::handle self, nb::args a, nb::kwargs k) { return feature_extraction(self, a, k); },
           "POST the text for feature extraction; a coroutine of the float32 result.");
  bind_lifecycle(client, {.qualname = q, .is_closed = false});
}

}  // namespace inference::providers
