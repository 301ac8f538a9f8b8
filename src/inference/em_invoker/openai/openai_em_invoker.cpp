// ravu_inference.em_invoker.openai_em_invoker: text embeddings through the OpenAI
// embeddings API or any endpoint that speaks it, on the OpenAI API client.
#include "inference/em_invoker/openai/openai_em_invoker.h"

#include "inference/_providers/openai_client_embeddings.h"
#include "inference/_providers/reply_vectors.h"
#include "inference/em_invoker/schema/openai.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::openai {
namespace {

namespace key = openai_schema::key;
using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;

// Sends a list of texts as one embeddings request and turns the reply into a list of vectors.
// `init` builds the model id, then sets the shared attributes, the client arguments and the client
// registration in that order; `invoke` obtains the client through `with_client` and hands the
// reply to `embedding_vectors`, which reads three reply shapes. `encoding_of` looks at the
// hyperparameters to decide how the reply is read and leaves the request alone. The finished class
// is kept in `g_class`, where the Azure module finds its base.
constexpr const char* kModule = "ravu_inference.em_invoker.openai_em_invoker";

// Empty until `define_openai_invoker` has built the class, so that function must run before
// `openai_invoker_class` is of use.
rt::py::Immortal g_class;

// Bound as a Python method so that this constructor and the Azure one share the same step; each
// passes in the model id it has built for its own provider.
void init_shared_attributes(nb::handle self, nb::object model_id, nb::object default_hyperparameters,
                            nb::object retry_config, nb::object truncation_config,
                            nb::object vector_fuser, nb::object client_config,
                            nb::object content_policy) {
  init_base(self, model_id, default_hyperparameters, retry_config, truncation_config, vector_fuser,
            client_config, content_policy);
}

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object base_url,
          nb::object model_kwargs, nb::object default_hyperparameters, nb::object retry_config,
          nb::object truncation_config, nb::object vector_fuser, nb::object client_config,
          nb::object content_policy) {
  static constinit rt::py::Once model_id_path{
      [] { return rt::py::lookup("ravu_inference.utils.openai.get_openai_model_id_path"); }};
  static constinit rt::py::Once model_id_cls{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  static constinit rt::py::Once provider{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("OPENAI"));
  }};
  nb::object model_id = model_id_cls(nb::arg("provider") = provider.get(),
                                     nb::arg("name") = model_name,
                                     nb::arg("path") = model_id_path(base_url));
  nb::getattr(self, "_init_shared_attributes")(model_id, default_hyperparameters, retry_config,
                                               truncation_config, vector_fuser, client_config,
                                               content_policy);
  // `_create_client` builds from `client_kwargs`, so they are in place before the client is
  // registered.
  lm_invoker::openai::set_client_kwargs(self, model_kwargs, {{key::API_KEY, api_key}, {key::BASE_URL, base_url}});
  nb::getattr(self, "_register_client")();
}

// How the reply sends its vectors: as base64 when the call names no format (our client
// asks for it then, the library decodes its own) or names that one, which the caller
// then gets as sent.
Encoding encoding_of(nb::handle hyperparameters) {
  if (hyperparameters.is_none()) return Encoding::Decoded;
  // The hyperparameters may be any mapping, while the lookup below works on a real dict. The
  // result of that lookup is a borrowed reference, which `given` keeps alive until the function
  // returns.
  nb::dict given;
  given.update(hyperparameters);
  PyObject* format = PyDict_GetItemString(given.ptr(), "encoding_format");
  if (!format) return Encoding::Decoded;
  // The comparison is exact. {"dimensions": 256} has no format and gives Decoded, "base64" gives
  // Kept, and "float", "BASE64" or a value that is not a string gives Numbers.
  bool base64 = PyUnicode_Check(format) && PyUnicode_CompareWithASCIIString(format, "base64") == 0;
  return base64 ? Encoding::Kept : Encoding::Numbers;
}

nb::object format_hyperparameters(nb::handle, nb::object hyperparameters, nb::handle) {
  // `invoke` merges the hyperparameters over its own `input` and `model`, so an entry under either
  // name would replace the texts or the model.
  refuse_keys(hyperparameters, {"input", "model"});
  return hyperparameters;
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  nb::object model = nb::getattr(self, interned("model_name"));
  // This lambda is a coroutine, and its frame reaches the captures through the lambda object
  // instead of holding copies. It is therefore a named local that lives until the await below has
  // finished.
  auto request = [content, hyperparameters, model](nb::object client) -> Task<nb::object> {
    nb::dict kwargs;
    kwargs["input"] = content;
    kwargs["model"] = model;
    if (!hyperparameters.is_none()) kwargs.update(hyperparameters);
    // The project's own client takes the direct C++ route; another client is called through its
    // Python `embeddings.create`. The replies differ in shape accordingly, which is why
    // `embedding_vectors` has several branches.
    if (providers::is_openai_client(client)) co_return co_await providers::create_embeddings(client, kwargs);
    nb::object creating = lm_invoker::call_kwargs(client.attr("embeddings").attr("create"), kwargs);
    co_return co_await await_py(std::move(creating));
  };
  nb::object reply = co_await lm_invoker::with_client(self, request);
  co_return embedding_vectors(reply, encoding_of(hyperparameters));
}

}  // namespace

nb::list embedding_vectors(nb::handle reply, Encoding encoding) {
  std::optional<providers::VectorType> base64;
  // Decoded and Kept both declare base64 text holding 32-bit floats; they differ only in the last
  // constructor argument below, which keeps the text as sent.
  if (encoding != Encoding::Numbers) base64 = providers::VectorType::Float32;
  providers::ReplyVectors vectors("data", "embedding", base64, encoding == Encoding::Kept);
  if (const auto* decoded = providers::decoded_embeddings(reply)) {
    vectors.reserve(decoded->size());
    // The index travels with its vector because the result is promised in input order, which the
    // position in the reply alone does not settle. A missing index is passed on as None.
    for (const auto& d : *decoded)
      vectors.add(d.index ? nb::object(nb::int_(*d.index)) : nb::none(), d.vector);
    return vectors.take();
  }
  rt::json::WireValue* wire = rt::json::as_wire(reply);
  if (wire) {
    rt::json::Element root = providers::readable_element(*wire);
    std::optional<simdjson::dom::array> data = array_member(root, "data");
    // A reply without a `data` array raises instead of passing for one with no vectors. An empty
    // array does get past this test.
    if (!data) providers::raise_no_vectors("data", root);
    vectors.reserve(data->size());
    for (rt::json::Element item : *data) vectors.add(item);
    return vectors.take();
  }
  // A missing attribute becomes None and fails the list test below, so it raises the same error as
  // a `data` of the wrong type.
  nb::object data = nb::getattr(reply, "data", nb::none());
  if (!PyList_Check(data.ptr())) providers::raise_no_vectors("data", reply);
  for (nb::handle item : data) {
    vectors.item(item);
    vectors.add(nb::getattr(item, "index", nb::none()), nb::getattr(item, "embedding", nb::none()));
  }
  return vectors.take();
}

nb::handle openai_invoker_class() { return g_class.get(); }

void define_openai_invoker() {
  // Building the class a second time would give two distinct types under one name, and the Azure
  // class would derive from only one of them.
  if (g_class) return;  // made first as the Azure invoker's base
  nb::module_ m = rt::py::define_module(kModule, "Defines the OpenAI EM invoker.");
  rt::py::ClassBuilder b("OpenAIEMInvoker", kModule);
  b.doc("An invoker of embedding models through the OpenAI embeddings API, or any endpoint "
        "that speaks it (chosen by `base_url`).\n\n"
        "Embeds a list of texts in one request; tuples of texts need a vector fuser.");
  // The order of the bases sets the method resolution order: where the base invoker and the mixin
  // define the same method, the base invoker's is found first.
  b.base(base_invoker_class());
  b.base(rt::py::lookup("ravu_inference.client_management.PersistentClientMixin"));
  // Python refuses a class whose metaclass does not derive from the metaclasses of its bases, so
  // it is taken from the base's own type.
  b.metaclass(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(base_invoker_class().ptr()))));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  // The URL is read while the class is being built and becomes part of the signature; a later
  // change of the constant does not reach it.
  static constinit rt::py::Once default_url{
      [] { return rt::py::lookup("ravu_inference.constants.OPENAI_DEFAULT_URL"); }};
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"),
           nb::arg("base_url") = default_url.get(), none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"),
           none("vector_fuser"), none("client_config"), none("content_policy"),
           "Builds the invoker; `api_key` None leaves the key to the client (OPENAI_API_KEY).");
  b.method("_init_shared_attributes", &init_shared_attributes, nb::arg("self"), nb::arg("model_id"),
           nb::arg("default_hyperparameters").none(), nb::arg("retry_config").none(),
           nb::arg("truncation_config").none(), nb::arg("vector_fuser").none(),
           none("client_config"), none("content_policy"));
  b.method("_create_client", &lm_invoker::openai::create_client, nb::arg("self"),
           "A new client of the OpenAI API from `client_kwargs`.");
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "One embeddings request for the whole list; the vectors in input order.");
  annotate_members(b, {{"base_url", "str"}});
  nb::object cls = b.build();
  // Assigned only once `build` has succeeded. If that throws, `g_class` stays empty and a later
  // call can try again.
  g_class = cls;
  m.attr("OpenAIEMInvoker") = cls;
  rt::py::set_all(m, {"OpenAIEMInvoker"});
}

}  // namespace inference::em_invoker::openai
