// ravu_inference._providers.voyage_client: the Voyage AI API client, with the
// construction arguments and call surface of the provider's asynchronous client
// (`AsyncClient(...)`, `await client.embed(...)`, `multimodal_embed`,
// `contextualized_embed`). Like the library, it asks for base64 vectors and decodes
// them per `output_dtype`.
#include "inference/_providers/voyage_client.h"

#include <optional>

#include "inference/_providers/api_call.h"
#include "inference/_providers/base64_vectors.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/client_args.h"
#include "inference/_providers/client_lifecycle.h"
#include "inference/client_management/support.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/reply_vectors.h"
#include "rt/json/document.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

// Also the prefix of the coroutine names that `call` builds, so those read as module, class and
// method, such as "ravu_inference._providers.voyage_client.AsyncClient.embed".
constexpr const char* kModule = "ravu_inference._providers.voyage_client";
constexpr const char* kDefaultBaseUrl = "https://api.voyageai.com/v1";

// The Python-visible client. `has_key` records whether `construct` found a key; a client without
// one can still be built, and `call` raises the authentication error instead. `max_retries` and
// `timeout` are the caller's objects, kept so that they can be read back; the transport gets its
// timeout from the settings made in `construct`.
struct VoyageClient {
  std::unique_ptr<ApiClient> api;
  bool has_key = false;
  nb::object max_retries, timeout;
};

// One document of a contextualized reply. `index` is the reply's own value, or None when the item
// has none or a null; `read_reply` orders the documents by it.
struct ContextualizedEmbeddingsResult {
  nb::list embeddings;
  nb::object index;
};

// One call: its method, route, the input keyword, and the keywords after it in the
// library's order (each with its default, or an invalid handle for "required").
struct Method {
  const char* qualname;
  const char* path;
  const char* input;      // the call's first argument
  const char* body_name;  // its name in the body
  // These names serve twice: `call` accepts them as keyword-only arguments and writes them to the
  // body under the same names. Adding a name here is enough to have it sent, with None as its
  // value when the caller leaves it out.
  std::initializer_list<const char*> fields;
  bool truncation;
  VoyageReply kind;
};

// `run` keeps a pointer to one of these constants across its await, and `call` compares addresses
// to recognise the contextualized method. Both need the constants to stay single objects at
// namespace scope, so pass them by reference or pointer, not as copies.
const Method kEmbed{"AsyncClient.embed", "embeddings", "texts", "input",
                    {"model", "input_type", "truncation", "output_dtype", "output_dimension"}, true,
                    VoyageReply::Embeddings};
const Method kMultimodal{"AsyncClient.multimodal_embed", "multimodalembeddings", "inputs", "inputs",
                         {"model", "input_type", "truncation", "output_dtype", "output_dimension"}, true,
                         VoyageReply::Embeddings};
const Method kContextualized{"AsyncClient.contextualized_embed", "contextualizedembeddings", "inputs", "inputs",
                             {"model", "input_type", "output_dtype", "output_dimension"}, false,
                             VoyageReply::Contextualized};

// Picks how the base64 bytes are read: "binary" shares the signed byte type with "int8", "ubinary"
// the unsigned one with "uint8". The argument goes through Python's str first, so an object that
// prints as "int8" works too. None means float, and another text is a ValueError raised before a
// request is made.
VectorType vector_type(nb::handle dtype) {
  if (dtype.is_none()) return VectorType::Float32;
  std::string d = nb::cast<std::string>(nb::str(dtype));
  if (d == "float") return VectorType::Float32;
  if (d == "int8" || d == "binary") return VectorType::Int8;
  if (d == "uint8" || d == "ubinary") return VectorType::UInt8;
  rt::py::raise_value_error("Unknown dtype " + d);
}

// The reply's array `name` of `owner` (`list` in messages), which must be there.
simdjson::dom::array items_of(rt::json::Element owner, const char* name, std::string_view list,
                              rt::json::Element root) {
  // `value_unsafe` skips simdjson's error check, so it may be used only after `error()` has
  // reported success. The order of the tests here, object, then found, then array, keeps that
  // rule.
  if (!owner.is_object()) raise_no_vectors(list, root);
  auto found = owner[name];
  if (found.error() != simdjson::SUCCESS || !found.value_unsafe().is_array()) raise_no_vectors(list, root);
  return found.value_unsafe().get_array().value_unsafe();
}

// Decodes the "embedding" of each item into a Python list. `list` is the name that errors give the
// array, and `type` must match the dtype that was asked for, since the base64 text does not say
// how its bytes are to be read.
nb::list vectors_of(simdjson::dom::array items, std::string_view list, VectorType type) {
  ReplyVectors read(list, "embedding", type);
  read.reserve(items.size());
  for (rt::json::Element item : items) read.add(item);
  return read.take();
}

// Turns the reply into an EmbeddingsObject. Both kinds need a "data" array at the top; for plain
// embeddings its items hold the vectors, while for contextualized ones each item has a "data"
// array of its own. The Python list `embeddings` carries either result, and `kind` tells the
// property getters which one it is.
nb::object read_reply(nb::object wire_reply, VoyageReply kind, VectorType type) {
  rt::json::WireValue* wire = rt::json::as_wire(wire_reply);
  if (!wire) raise_no_vectors("data", wire_reply);  // not an object
  rt::json::Element root = readable_element(*wire);
  simdjson::dom::array data = items_of(root, "data", "data", root);
  VoyageEmbeddings out;
  out.kind = kind;
  // A reply without usage is still accepted: the member becomes None, and the token and pixel
  // counts then read as None.
  auto usage = root["usage"];
  out.usage = usage.error() == simdjson::SUCCESS ? rt::json::wire_value(wire->document(), usage.value_unsafe())
                                                 : nb::none();
  out.wire = wire_reply;
  if (kind == VoyageReply::Embeddings) {
    out.embeddings = vectors_of(data, "data", type);
    return nb::cast(std::move(out));
  }
  // Each document's chunk vectors, the documents in input order.
  std::vector<ItemIndex> indices;
  std::vector<ContextualizedEmbeddingsResult> results;
  for (rt::json::Element item : data) {
    // `results` grows by one per item, so its size is the position of the item being read: a fault
    // in the third document is reported against "data[2].data".
    std::string list = "data[" + std::to_string(results.size()) + "].data";
    ContextualizedEmbeddingsResult result;
    result.embeddings = vectors_of(items_of(item, "data", list, root), list, type);
    auto index = item["index"];
    bool indexed = index.error() == simdjson::SUCCESS && !index.value_unsafe().is_null();
    indices.push_back(ItemIndex::of(indexed ? std::optional(index.value_unsafe()) : std::nullopt));
    result.index = indexed ? rt::json::to_python(index.value_unsafe()) : nb::none();
    results.push_back(std::move(result));
  }
  // `input_order` gives positions in `results`. If the reply lists index 1 before index 0, the
  // positions come out as 1, 0 and the documents are appended in the order they were sent. Each
  // result is moved out, so a position must not occur twice.
  for (size_t at : input_order(indices, "data")) out.embeddings.append(nb::cast(std::move(results[at])));
  return nb::cast(std::move(out));
}

// `client` is held by value, so the coroutine's frame keeps the Python object, and with it the
// `api` in use, alive until the reply is there. `body` is already serialized, so later changes to
// the caller's lists do not reach the request.
rt::coro::Task<nb::object> run(nb::object client, const Method* m, std::string body, VectorType type) {
  nb::object reply = co_await nb::cast<VoyageClient&>(client).api->send("POST", m->path, std::move(body), {},
                                                                         false, Framing::Sse);
  co_return read_reply(std::move(reply), m->kind, type);
}

// Checks the arguments and builds the body at the time of the call, so that a wrong argument, a
// missing model or a missing key raises here and not when the coroutine is awaited. Only the
// sending and the decoding, in `run`, are left to the await.
nb::object call(const Method& m, nb::handle self, const nb::args& args, const nb::kwargs& kwargs) {
  VoyageClient& c = nb::cast<VoyageClient&>(self);
  static constexpr const char* kChunking[] = {"chunk_fn", "enable_auto_chunking", "chunk_size", "chunk_overlap"};
  const char* const positional[] = {m.input};
  const Names keywords[] = {names(m.fields), &m == &kContextualized ? Names(kChunking) : Names()};
  rt::py::Parameters params = method_parameters(m.qualname);
  params.positional = positional;
  params.required_positional = 1;
  params.keyword_only = keywords;
  // Binding and taking keywords work on this copy and not on the dict the call came with.
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  nb::object input = rt::py::bind(params, args, given)[0];
  nb::dict body;
  body[m.body_name] = input;
  for (const char* f : m.fields) {
    nb::object v = take(given, f);
    // Only a left-out `truncation` becomes True; an explicit None stays None. For the other fields
    // a left-out argument and None give the same body entry, which is why the model check below
    // catches both.
    body[f] = v.is_valid() ? v : std::string_view(f) == "truncation" ? nb::object(nb::bool_(true)) : nb::none();
  }
  if (&m == &kContextualized) {
    // Chunking on the client side is the caller's: only its off values are taken.
    for (const char* f : kChunking)
      if (nb::object v = take(given, f); v.is_valid() && !v.is_none() && client_management::truthy(v))
        rt::py::raise_value_error(std::string(f) + " is not supported by this client.");
  }
  if (body["model"].is_none())
    rt::py::raise_type_error(std::string(m.qualname) + "() needs a model");
  if (!c.has_key)
    client_management::raise_instance(rt::py::lookup("ravu_inference._providers.voyage.AuthenticationError")(
        "An API key is required for API-based models. Set your API key via the VOYAGE_API_KEY "
        "environment variable or pass it to the client (api_key=...)."));
  // Taken from the same body entry that is sent, so the decoding agrees with the request.
  VectorType type = vector_type(body["output_dtype"]);
  body["encoding_format"] = "base64";
  check_open(c.api->closed());
  return rt::coro::to_python(run(nb::borrow(self), &m, request_body(body, nb::handle()), type),
                             std::string(kModule) + "." + m.qualname);
}

// Finds the key in the argument first and then in VOYAGE_API_KEY; an empty text counts as no key
// in either place. Without a key no Authorization header is set and `has_key` is false, but
// construction succeeds.
void construct(VoyageClient* self, nb::handle api_key, nb::handle max_retries, nb::handle timeout,
               nb::handle base_url) {
  std::optional<std::string> key = optional_text_argument(api_key, "api_key");
  if (!key || key->empty()) key = env_text("VOYAGE_API_KEY");
  if (key && key->empty()) key.reset();
  std::string base = optional_text_argument(base_url, "base_url").value_or(kDefaultBaseUrl);
  if (base.back() != '/') base += '/';
  ClientSettings s;
  s.base_url = std::move(base);
  if (key) s.headers.emplace_back("Authorization", "Bearer " + *key);
  s.headers.emplace_back("Accept", "application/json");
  s.timeout = timeout_argument(timeout);
  s.http_client = nb::none();
  s.errors_module = "ravu_inference._providers.voyage";
  // nanobind hands `__init__` raw storage, hence the placement new. The argument conversions come
  // before it, so one that raises leaves no client behind.
  new (self) VoyageClient{std::make_unique<ApiClient>(std::move(s)), key.has_value(), nb::borrow(max_retries),
                          nb::borrow(timeout)};
}

// An AttributeError lets Python's `hasattr` and three-argument `getattr` treat the member as
// absent, so callers can tell the two kinds of reply apart by `embeddings` and `results`.
[[noreturn]] void no_attribute(const char* name) {
  PyErr_Format(PyExc_AttributeError, "'EmbeddingsObject' object has no attribute '%s'", name);
  throw nb::python_error();
}

nb::object usage_member(const VoyageEmbeddings& e, const char* name) {
  return e.usage.is_none() ? nb::none() : nb::getattr(e.usage, name, nb::none());
}

}  // namespace

// The pointer leads into the Python object, so it is good only while the caller holds `reply`.
const VoyageEmbeddings* voyage_reply(nb::handle reply) {
  return nb::isinstance<VoyageEmbeddings>(reply) ? &nb::cast<VoyageEmbeddings&>(reply) : nullptr;
}

void init_voyage_client() {
  using namespace nb::literals;
  nb::module_ m = rt::py::define_module(kModule, "The Voyage AI API client, over our transport.");
  const std::string q = std::string(kModule) + ".AsyncClient.";
  nb::class_<ContextualizedEmbeddingsResult>(m, "ContextualizedEmbeddingsResult",
                                             "The chunk vectors of one document.")
      .def_ro("embeddings", &ContextualizedEmbeddingsResult::embeddings)
      .def_ro("index", &ContextualizedEmbeddingsResult::index);
  nb::class_<VoyageEmbeddings>(m, "EmbeddingsObject", "The reply of an embedding request, vectors decoded.")
      .def_prop_ro("embeddings", [](const VoyageEmbeddings& e) -> nb::object {
        if (e.kind == VoyageReply::Contextualized) no_attribute("embeddings");
        return e.embeddings;
      })
      .def_prop_ro("results", [](const VoyageEmbeddings& e) -> nb::object {
        // The same list as in `embeddings`, under the name that fits its content: here it holds
        // ContextualizedEmbeddingsResult objects, not vectors.
        if (e.kind != VoyageReply::Contextualized) no_attribute("results");
        return e.embeddings;
      })
      .def_prop_ro("total_tokens", [](const VoyageEmbeddings& e) { return usage_member(e, "total_tokens"); })
      .def_prop_ro("text_tokens", [](const VoyageEmbeddings& e) { return usage_member(e, "text_tokens"); })
      .def_prop_ro("image_pixels", [](const VoyageEmbeddings& e) { return usage_member(e, "image_pixels"); })
      .def_prop_ro("video_pixels", [](const VoyageEmbeddings& e) { return usage_member(e, "video_pixels"); });
  nb::class_<VoyageClient> client(m, "AsyncClient", "Asynchronous client of the Voyage AI API.");
  client.def("__init__", &construct, "api_key"_a.none() = nb::none(), "max_retries"_a.none() = 0,
           "timeout"_a.none() = nb::none(), "base_url"_a.none() = nb::none())
      .def_prop_ro("max_retries", [](const VoyageClient& c) { return c.max_retries; })
      .def_prop_ro("timeout", [](const VoyageClient& c) { return c.timeout; })
      .def("embed", [](nb::handle self, nb::args a, nb::kwargs k) { return call(kEmbed, self, a, k); },
           "POST /embeddings; a coroutine of the reply.")
      .def("multimodal_embed", [](nb::handle self, nb::args a, nb::kwargs k) { return call(kMultimodal, self, a, k); },
           "POST /multimodalembeddings; a coroutine of the reply.")
      .def("contextualized_embed",
           [](nb::handle self, nb::args a, nb::kwargs k) { return call(kContextualized, self, a, k); },
           "POST /contextualizedembeddings; a coroutine of the reply.");
  bind_lifecycle(client, {.qualname = q});
}

}  // namespace inference::providers
