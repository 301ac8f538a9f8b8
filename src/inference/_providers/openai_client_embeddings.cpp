// `client.embeddings.create(...)` of the OpenAI API client: POST /embeddings with the
// provider library's keywords. Like the library, it asks for base64 when the caller
// names no format and decodes each vector (little-endian float32) into Python floats;
// a format the caller names is answered as received.
#include "inference/_providers/openai_client_embeddings.h"

#include <string>

#include "inference/_providers/api_call.h"
#include "inference/_providers/base64_vectors.h"
#include "rt/json/document.h"
#include "rt/json/wire.h"

namespace inference::providers {
namespace {

// Used twice: bind_call gets it as the method's qualified name, and create() joins it to kModule
// to name the coroutine it returns.
constexpr const char* kCreate = "AsyncEmbeddings.create";
constexpr const char* kModule = "ravu_inference._providers.openai_client";

// Owns a reference to the client, so a resource the caller has kept still works after the caller
// drops the client itself.
struct AsyncEmbeddings {
  nb::object client;
};

// A reply whose vectors were decoded here: the items' vectors and indexes, and the
// reply's document for everything else.
struct CreateEmbeddingResponse {
  // Kept in the order of the reply's `data` array, one entry per item: dump() pairs items[i] with
  // data[i] of the document.
  std::vector<DecodedEmbedding> items;
  std::shared_ptr<const rt::json::Document> doc;
  // Invalid, which is not the same as None, until items_of() fills it.
  nb::object data;  // the `data` list of Embedding objects, built on first read
};

struct Embedding {
  nb::object embedding, index, object;
};

// Shared by the cases decoded_reply() refuses: `data` missing, not an array, or empty.
[[noreturn]] void no_data() { rt::py::raise_value_error("No embedding data received"); }

// The reply with its base64 vectors decoded; a vector that is not a text stays as sent.
nb::object decoded_reply(nb::object reply) {
  // A reply that is not a wire object has no document to decode from and goes back to the caller
  // unchanged.
  rt::json::WireValue* wire = rt::json::as_wire(reply);
  if (!wire) return reply;
  CreateEmbeddingResponse out;
  out.doc = wire->document();
  auto data = readable_element(*wire)["data"];
  // The error is tested first, because value_unsafe() may be read only on a result without one.
  if (data.error() || !data.value_unsafe().is_array()) no_data();
  simdjson::dom::array items = data.value_unsafe().get_array().value_unsafe();
  if (items.size() == 0) no_data();
  out.items.reserve(items.size());
  for (rt::json::Element item : items) {
    DecodedEmbedding d;
    // A missing key gives a result carrying an error rather than throwing, so each field can fall
    // back on its own.
    auto index = item["index"], vector = item["embedding"];
    // An index that is absent or not an integer leaves d.index empty, and items_of() shows it as
    // None. It is not replaced by the item's position.
    if (!index.error() && index.value_unsafe().is_int64())
      d.index = index.value_unsafe().get_int64().value_unsafe();
    // An item without a vector is still stored, with None, so that the positions of the items
    // after it keep matching the document.
    if (vector.error())
      d.vector = nb::none();
    else if (vector.value_unsafe().is_string())
      d.vector = decode_base64_vector(vector.value_unsafe().get_string().value_unsafe());
    else
      d.vector = rt::json::to_python(vector.value_unsafe());
    out.items.push_back(std::move(d));
  }
  return nb::cast(std::move(out));
}

// Client, body and options are taken by value: the coroutine frame must own them, since the
// caller's copies may be gone by the time the request is awaited.
rt::coro::Task<nb::object> run(nb::object client, std::string body, CallOptions options, bool decode) {
  nb::object reply = co_await openai_api(client).send("POST", "embeddings", std::move(body),
                                                      std::move(options), false, Framing::Sse);
  co_return decode ? decoded_reply(std::move(reply)) : reply;
}

struct Prepared {
  std::string body;
  CallOptions options;
  // True when the caller named no encoding_format, so that base64 was this code's choice and has
  // to be undone in the reply.
  bool decode;
};

// The body in the library's order (then whatever else the caller's endpoint takes) and
// the request options, from the call's keywords.
Prepared prepare(nb::handle client, nb::handle args, nb::handle kwargs) {
  // The order matters twice: it is the order of the members in the body, and first(2) below makes
  // the first two, `model` and `input`, the required ones.
  static constexpr const char* kFields[] = {"model", "input", "user", "dimensions", "encoding_format"};
  BoundCall bound = bind_call({.qualname = kCreate, .path = "embeddings", .fields = kFields,
                               .required = Names(kFields).first(2), .any_keyword = true,
                               .missing = missing_keyword},
                              args, kwargs);
  nb::dict& fields = bound.fields;
  CallOptions& options = bound.options;
  nb::dict body;
  // Moves the known fields to the body in kFields order, whatever order the caller used. With
  // input, foo and model given, the body gets model, input, then encoding_format, and foo last.
  for (const char* name : kFields) {
    // This is a borrowed pointer: the body has to take its own reference before the entry is
    // deleted from `fields`, or the value could be freed in between.
    PyObject* v = PyDict_GetItemString(fields.ptr(), name);
    if (!v) continue;
    body[name] = nb::handle(v);
    PyDict_DelItemString(fields.ptr(), name);
  }
  // Must be read before the default goes in on the next line, after which the key is present in
  // every case. The key's presence decides, not its value.
  bool decode = !body.contains("encoding_format");
  if (decode) body["encoding_format"] = "base64";
  // The known names were removed above, so this adds just the caller's other keywords, behind the
  // known ones.
  body.update(fields);
  check_open(openai_api(client).closed());
  // Reads options.extra_body, so it has to come before `options` is moved into the result.
  std::string text = request_body(body, options.extra_body);
  return {std::move(text), std::move(options), decode};
}

// Binding and body building happen in the call itself, so their errors are raised there and not at
// the await. The client is copied out of the resource so that the coroutine does not depend on it.
nb::object create(nb::handle resource, const nb::args& args, const nb::kwargs& kwargs) {
  nb::object client = nb::cast<AsyncEmbeddings&>(resource).client;
  Prepared p = prepare(client, args, kwargs);
  return rt::coro::to_python(run(std::move(client), std::move(p.body), std::move(p.options), p.decode),
                             std::string(kModule) + "." + kCreate);
}

// The first read builds the list and later reads return that same list object, so `reply.data is
// reply.data` holds in Python.
nb::object items_of(CreateEmbeddingResponse& r) {
  if (r.data.is_valid()) return r.data;
  nb::list data;
  for (const DecodedEmbedding& d : r.items)
    data.append(nb::cast(Embedding{d.vector, d.index ? nb::object(nb::int_(*d.index)) : nb::none(),
                                   nb::str("embedding")}));
  r.data = std::move(data);
  return r.data;
}

// Reads a member from the reply's document; one the provider did not send reads as None.
nb::object member(const CreateEmbeddingResponse& r, const char* name) {
  nb::object whole = rt::json::wire_value(r.doc);
  return nb::getattr(whole, name, nb::none());
}

nb::object dump(CreateEmbeddingResponse& r) {
  nb::object whole = rt::json::to_python(*r.doc);
  // The loop below writes into `whole`. Where the document is not native(), the copy keeps those
  // writes off the object to_python() gave.
  if (!r.doc->native()) whole = rt::py::lookup("copy.deepcopy")(whole);
  nb::list data = nb::borrow<nb::list>(whole["data"]);
  // Replaces each base64 text by its decoded list, relying on items having the order and length of
  // `data`.
  for (size_t i = 0; i < r.items.size(); ++i)
    data[i]["embedding"] = r.items[i].vector;
  return whole;
}

}  // namespace

bool is_openai_client(nb::handle client) {
  static constinit rt::py::Once type{
      [] { return rt::py::lookup(std::string(kModule) + ".AsyncOpenAI"); }};
  // Compares the exact type, so a Python subclass of AsyncOpenAI, which may override methods, does
  // not count.
  return Py_TYPE(client.ptr()) == reinterpret_cast<PyTypeObject*>(type.get().ptr());
}

rt::coro::Task<nb::object> create_embeddings(nb::object client, nb::dict fields) {
  // The body still asks for base64 when `fields` names no format; the `false` passed to run()
  // leaves the decoding to the caller.
  Prepared p = prepare(client, nb::handle(), fields);
  co_return co_await run(std::move(client), std::move(p.body), std::move(p.options), false);
}

// The pointer leads into the Python reply object, so it may be used only while the caller holds a
// reference to `reply`.
const std::vector<DecodedEmbedding>* decoded_embeddings(nb::handle reply) {
  if (!nb::isinstance<CreateEmbeddingResponse>(reply)) return nullptr;
  return &nb::cast<CreateEmbeddingResponse&>(reply).items;
}

nb::object openai_embeddings(nb::handle client) { return nb::cast(AsyncEmbeddings{nb::borrow(client)}); }

void bind_openai_embeddings(nb::module_& m) {
  nb::class_<Embedding>(m, "Embedding", "One vector of an embeddings reply.")
      .def_ro("embedding", &Embedding::embedding)
      .def_ro("index", &Embedding::index)
      .def_ro("object", &Embedding::object)
      .def("__repr__", [](const Embedding& e) {
        return "Embedding(index=" + rt::py::repr(e.index) + ", " +
               std::to_string(PyObject_Length(e.embedding.ptr())) + " values)";
      });
  nb::class_<CreateEmbeddingResponse>(m, "CreateEmbeddingResponse",
                                      "An embeddings reply whose base64 vectors were decoded.")
      .def_prop_ro("data", [](CreateEmbeddingResponse& r) { return items_of(r); })
      .def_prop_ro("model", [](const CreateEmbeddingResponse& r) { return member(r, "model"); })
      .def_prop_ro("object", [](const CreateEmbeddingResponse& r) { return member(r, "object"); })
      .def_prop_ro("usage", [](const CreateEmbeddingResponse& r) { return member(r, "usage"); })
      .def("model_dump", [](CreateEmbeddingResponse& r) { return dump(r); },
           "The reply as dicts and lists, the vectors as floats.");
  nb::class_<AsyncEmbeddings>(m, "AsyncEmbeddings", "`client.embeddings`.")
      .def("create", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return create(self, args, kwargs);
           }, "POST /embeddings; a coroutine of the reply.");
}

}  // namespace inference::providers
