// ravu_inference.em_invoker.jina_em_invoker: texts and, for the multimodal models,
// images through the Jina embeddings HTTP API, one request for the whole list.
#include "inference/_providers/api_client.h"
#include "inference/_providers/reply_vectors.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/jina.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::jina {
namespace {

namespace key = jina_schema::key;
using namespace provider;
using rt::coro::Task;

// Embeds texts and images with one JSON POST for the whole list. `init` prepares the HTTP client,
// the extra body fields and the multimodal flag; the parse hooks turn each item into a small dict
// holding either a text or an image; `invoke` assembles the body from these and posts it. Each
// reply item is then read with its index, from its single-vector field when that is filled and
// from its multi-vector field otherwise. Key checks at construction and on hyperparameters keep
// the input field from being overwritten.
constexpr const char* kModule = "ravu_inference.em_invoker.jina_em_invoker";
// The source of the module's `MULTIMODAL_MODELS`; `init` consults that Python set and not this
// array.
constexpr const char* kMultimodal[] = {"jina-clip-v1", "jina-clip-v2", "jina-embeddings-v4"};

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object base_url,
          nb::object model_kwargs, nb::object default_hyperparameters, nb::object retry_config,
          nb::object truncation_config, nb::object vector_fuser, nb::object client_config,
          nb::object content_policy) {
  nb::object api = resolve_api_key(api_key, "JINA_API_KEY");
  init_base(self, provider_model_id("JINA", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  nb::dict headers;
  headers["Authorization"] = bearer(api);
  headers["Content-Type"] = "application/json";
  headers["Accept"] = "application/json";
  nb::dict options;
  options["base_url"] = base_url;
  options["headers"] = headers;
  // Depends on `init_base` having run, since the limit is read from the invoker and not from the
  // `retry_config` argument.
  options["timeout"] = retry_timeout(self);
  // None and other false values become a new empty dict, so `invoke` can merge the field without a
  // test.
  nb::object extra = model_kwargs.is_none() || !truthy(model_kwargs) ? nb::object(nb::dict()) : model_kwargs;
  if (!is_mapping(extra))
    rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                             rt::py::quoted(Py_TYPE(extra.ptr())->tp_name) + ".");
  // `invoke` merges these fields last, so an input field here would replace the contents in each
  // request. Other keys, the model among them, are let through.
  refuse_keys(extra, {key::INPUT.data()});
  self.attr("client") = kept_client(self, http_client_type(), options);
  self.attr("model_kwargs") = extra;
  // Read from the module at construction, so a set replaced from Python counts for invokers built
  // afterwards. Existing ones keep the flag they got.
  nb::object multimodal = nb::getattr(nb::module_::import_(kModule), "MULTIMODAL_MODELS");
  int member = PySequence_Contains(multimodal.ptr(), nb::getattr(self, interned("model_name")).ptr());
  // -1 means that the membership test itself raised; without this check the flag would be false
  // with a Python error still pending.
  if (member < 0) throw nb::python_error();
  self.attr("_is_multimodal") = nb::bool_(member == 1);
}

nb::object format_hyperparameters(nb::handle, nb::object hyperparameters, nb::handle) {
  if (!hyperparameters.is_none() && !is_mapping(hyperparameters))
    rt::py::raise_type_error("The hyperparameters must be a mapping, not " +
                             rt::py::quoted(Py_TYPE(hyperparameters.ptr())->tp_name) + ".");
  // Hyperparameters are merged over the body after the input is set, so the same key is refused
  // here as in `model_kwargs`.
  refuse_keys(hyperparameters, {key::INPUT.data()});
  return hyperparameters;
}

// Items are converted here, before the retried call: a refused item is a plain value
// error and nothing is sent.
nb::object format_content(nb::handle self, nb::handle content) { return parsed_contents(self, content); }

nb::object parse_text(nb::handle, nb::object content) {
  nb::dict part;
  part[text(key::TEXT)] = content;
  return part;
}

nb::object parse_attachment(nb::handle self, nb::object content) {
  // Checked per attachment and before the data URL is built, so a text model refuses the item
  // without encoding its bytes.
  if (!truthy(nb::getattr(self, "_is_multimodal"))) attachments_refused(self);
  nb::dict part;
  part[text(key::IMAGE)] = data_url(content);
  return part;
}

// Tells whether a field holds something to read. An absent field and an empty array, object or
// string give false; a number or null gives true and goes on to the reader. The unchecked
// `value_unsafe` calls rely on the type test made just before each.
bool filled(const std::optional<rt::json::Element>& e) {
  if (!e) return false;
  if (e->is_array()) return e->get_array().value_unsafe().size() > 0;
  if (e->is_object()) return e->get_object().value_unsafe().size() > 0;
  if (e->is_string()) return !e->get_string().value_unsafe().empty();
  return true;
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  nb::dict body;
  body[text(key::MODEL)] = nb::getattr(self, interned("model_name"));
  body[text(key::INPUT)] = content;
  // Later merges win. With a hyperparameter `dimensions` of 512 and `dimensions` of 256 in
  // `model_kwargs`, the request carries 256.
  if (!hyperparameters.is_none()) body.update(hyperparameters);
  body.update(nb::getattr(self, "model_kwargs"));
  static constinit rt::py::Once endpoint{
      [] { return rt::py::lookup("ravu_inference.constants.EMBEDDING_ENDPOINT"); }};
  auto doc = co_await post_json(nb::getattr(self, "client"), nb::cast<std::string>(endpoint.get()),
                                json_body(body));
  // JSON elements are views into the parsed document, so `doc` has to stay alive until the vectors
  // are taken. As a local of the coroutine it does.
  rt::json::Element root = providers::readable_root(*doc);
  // Refusals carry the default message; what was wrong is their cause.
  co_return refusing(self, {}, [&] {
    std::optional<simdjson::dom::array> data = array_member(root, key::DATA);
    if (!data) providers::raise_no_vectors(key::DATA, root);
    providers::ReplyVectors read(key::DATA, key::EMBEDDING);
    read.reserve(data->size());
    for (rt::json::Element item : *data) {
      // The item's own index goes to the reader with its vector, so the place of a vector need not
      // rest on the order of the reply.
      std::optional<rt::json::Element> index = read.member(item, "index"), vector = read.member(item, key::EMBEDDING);
      std::optional<rt::json::Element> vectors = read.member(item, key::EMBEDDINGS);
      // An empty single-vector field does not hide the other one: an item with [] there and a
      // filled multi-vector field is read from the latter. An item with an empty field and no
      // other is added without a vector.
      if (filled(vector))
        read.add(index, vector);
      else if (vectors)
        read.add(index, vectors, true, key::EMBEDDINGS);
      else
        read.add(index, std::nullopt);  // neither: told as no `embedding`
    }
    return read.take();
  });
}

}  // namespace

void define_jina_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the Jina EM invoker.");
  nb::set multimodal;
  for (const char* name : kMultimodal) multimodal.add(text(name));
  // Frozen, so the set cannot be changed in place; the module attribute can still be bound to
  // another set.
  m.attr("MULTIMODAL_MODELS") = nb::frozenset(multimodal);
  rt::py::module_types(m, {{"MULTIMODAL_MODELS", "frozenset[str]"}});
  rt::py::ClassBuilder b = subclass(
      "JinaEMInvoker", kModule,
      "An invoker of Jina embedding models through the Jina embeddings API.\n\n"
      "Embeds the whole list in one request; images for the multimodal models "
      "(`MULTIMODAL_MODELS`), sent inline as data URLs.");
  b.attr("_supported_attachments", lm_invoker::attachment_types({"IMAGE"}));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  // Resolved when the class is defined, since the value becomes the default argument of
  // `__init__`.
  static constinit rt::py::Once default_url{
      [] { return rt::py::lookup("ravu_inference.constants.JINA_DEFAULT_URL"); }};
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"),
           nb::arg("base_url") = default_url.get(), none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"),
           none("vector_fuser"), none("client_config"), none("content_policy"),
           "Builds the invoker; the key comes from `api_key` or `JINA_API_KEY`. `model_kwargs` "
           "are further fields of every request body.");
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"));
  // Together with the two parse hooks registered below, this fixes the item form that `invoke`
  // puts into the body unchanged.
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "One request for the whole list; the vectors in input order.");
  b.method("_parse_text", &parse_text, nb::arg("self"), nb::arg("content"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  // The shared release function works on the client that `init` set up through `kept_client`.
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_http_client),
           nb::arg("self"), "Closes the HTTP client and puts a new one in its place.");
  annotate_members(b, {{"base_url", "str"}});
  m.attr("JinaEMInvoker") = b.build();
  rt::py::set_all(m, {"JinaEMInvoker", "MULTIMODAL_MODELS"});
}

}  // namespace inference::em_invoker::jina
