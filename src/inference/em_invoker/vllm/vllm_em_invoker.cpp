// ravu_inference.em_invoker.vllm_em_invoker: texts, images and audio through a vLLM
// server's embeddings endpoint, each item sent as a one-message conversation.
#include "inference/_providers/api_client.h"
#include "inference/_providers/reply_vectors.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/vllm.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::vllm {
namespace {

namespace key = vllm_schema::key;
namespace input_type = vllm_schema::input_type;
using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;

// Turns each item into a conversation, posts it as a request of its own and reads one vector from
// the reply. `_format_content` builds the conversations with the parse methods, `_invoke` starts
// one `_invoke_single` per conversation, and that method posts the JSON body and extracts the
// vector. The requests share the `client` attribute, which `init` creates and `release_resources`
// replaces. The steps call each other through the instance, so an override in a subclass takes
// effect.
constexpr const char* kModule = "ravu_inference.em_invoker.vllm_em_invoker";
constexpr size_t kInFlight = 16;  // requests of one call in flight at most
constexpr const char* kUnread = "Failed to get embedding vector from the API response.";

void init(nb::handle self, nb::object model_name, nb::object base_url, nb::object api_key,
          nb::object model_kwargs, nb::object default_hyperparameters, nb::object retry_config,
          nb::object truncation_config, nb::object vector_fuser, nb::object client_config,
          nb::object content_policy) {
  // Goes first because it receives the retry settings, while retry_timeout below is given nothing
  // but `self`.
  init_base(self, provider_model_id("VLLM", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  nb::dict headers;
  headers[text(key::CONTENT_TYPE)] = text(key::APPLICATION_JSON);
  headers[text(key::ACCEPT)] = text(key::APPLICATION_JSON);
  // An empty key counts as no key, so no bearer header with a blank value is sent.
  if (!api_key.is_none() && truthy(api_key)) headers[text(key::AUTHORIZATION)] = bearer(api_key);
  nb::dict options = options_of(model_kwargs);
  // These three are set by the constructor itself. Passing one in `model_kwargs`, such as
  // {"timeout": 5}, raises instead of being silently replaced. The check has to stay above the
  // assignments, after which the keys would be present every time.
  for (const char* own : {"base_url", "headers", "timeout"})
    if (options.contains(own)) rt::py::raise_repeated_keyword("ravu_inference._http.AsyncClient", nb::str(own));
  options["base_url"] = base_url;
  options["headers"] = headers;
  options["timeout"] = retry_timeout(self);
  self.attr("client") = kept_client(self, http_client_type(), options);
}

// invoke_single merges the hyperparameters over the request body, so an entry under the messages
// key would replace the item's own content.
nb::object format_hyperparameters(nb::handle, nb::object hyperparameters, nb::handle) {
  refuse_keys(hyperparameters, {key::MESSAGES.data()});
  return hyperparameters;
}

// Returns one conversation per item, in input order. For ["a", ("b", image)] that is two
// conversations, the first with one part and the second with two.
nb::object format_content(nb::handle self, nb::handle content) {
  nb::object parse = nb::getattr(self, interned("_parse_content"));
  nb::list out;
  for (nb::handle item : invoker::new_list(content)) {
    nb::list parts;
    // A tuple is one mixed item: its members become parts of the same message and so share one
    // request and one vector.
    if (PyTuple_Check(item.ptr()))
      for (nb::handle member : item) parts.append(parse(member));
    else
      parts.append(parse(item));
    nb::dict message;
    message[text(key::ROLE)] = text(key::USER);
    message[text(key::CONTENT)] = parts;
    // The endpoint's body takes a list of messages, so the single message is wrapped in one.
    nb::list messages;
    messages.append(message);
    out.append(messages);
  }
  return out;
}

// `type` says what kind of part this is, and `name` is the key its value is stored under. They are
// separate arguments, and both must fit the same kind of part.
nb::dict part(std::string_view type, std::string_view name, nb::handle value) {
  nb::dict p;
  p[text(key::TYPE)] = text(type);
  p[text(name)] = value;
  return p;
}

nb::object parse_text(nb::handle, nb::object content) {
  return part(input_type::TEXT, key::TEXT, content);
}

// Splits on the MIME type's major half: "image/png" becomes a data URL, while everything else is
// sent as audio. That relies on `_supported_attachments` listing only audio and images.
nb::object parse_attachment(nb::handle, nb::object content) {
  std::string mime = mime_type(content);
  // Without a slash, find gives npos and substr returns the whole string, so a bare "image" still
  // counts as an image.
  if (mime.substr(0, mime.find('/')) == "image") {
    nb::dict url;
    url[text(key::URL)] = data_url(content);
    return part(input_type::IMAGE_URL, key::IMAGE_URL, url);
  }
  nb::dict audio;
  audio[text(key::DATA)] = base64_of(content);
  size_t slash = mime.find('/');
  // The format is the MIME subtype: "audio/wav" gives "wav", and a type without a slash gives an
  // empty format.
  audio[text(key::FORMAT)] = text(slash == std::string::npos ? std::string() : mime.substr(slash + 1));
  return part(input_type::INPUT_AUDIO, key::INPUT_AUDIO, audio);
}

// Passes the address on as it stands instead of embedding the bytes. Audio given this way uses a
// different part type from inline audio and carries no format.
nb::object parse_url_attachment(nb::handle, nb::object content) {
  std::string mime = mime_type(content);
  bool image = mime.substr(0, mime.find('/')) == "image";
  nb::dict url;
  url[text(key::URL)] = content.attr("url");
  return image ? part(input_type::IMAGE_URL, key::IMAGE_URL, url)
               : part(input_type::AUDIO_URL, key::AUDIO_URL, url);
}

Task<nb::object> invoke_single(nb::object self, nb::object item, nb::object hyperparameters) {
  nb::dict body;
  body[text(key::MODEL)] = nb::getattr(self, interned("model_name"));
  body[text(key::MESSAGES)] = item;
  // Merged last, so a hyperparameter wins over an entry set above, the model included.
  if (!hyperparameters.is_none()) body.update(hyperparameters);
  static constinit rt::py::Once endpoint{
      [] { return rt::py::lookup("ravu_inference.constants.EMBEDDING_ENDPOINT"); }};
  // The elements read below point into this parsed document, so it has to stay alive until the
  // vector has been taken out.
  auto doc = co_await post_json(nb::getattr(self, "client"), nb::cast<std::string>(endpoint.get()),
                                json_body(body));
  rt::json::Element root = providers::readable_root(*doc);
  // The first item's vector; what was wrong with the reply is the refusal's cause.
  co_return refusing(self, kUnread, [&] {
    std::optional<simdjson::dom::array> data = array_member(root, vllm_schema::output_type::DATA);
    // A reply without the array and a reply with an empty one are told apart, and the last
    // argument of the second call marks the empty case.
    if (!data) providers::raise_no_vectors(vllm_schema::output_type::DATA, root);
    if (data->size() == 0) providers::raise_no_vectors(vllm_schema::output_type::DATA, root, true);
    providers::ReplyVectors read(vllm_schema::output_type::DATA, vllm_schema::output_type::EMBEDDING);
    // The size check above means index 0 exists, so value_unsafe has no error to miss. Further
    // entries are ignored, since one request carries one item.
    read.add(std::nullopt, read.member(data->at(0).value_unsafe(), vllm_schema::output_type::EMBEDDING));
    return nb::object(read.take()[0]);
  });
}

// Fans the conversations out and collects their vectors. With 40 items, 40 requests are made and
// no more than 16 are open at a time.
Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  nb::object single = nb::getattr(self, "_invoke_single");
  // PyList_GET_ITEM and PyList_GET_SIZE below do no type check, so they need a real list here.
  content = invoker::new_list(content);
  // Captures by value, so the callable holds its own references to the method, the list and the
  // hyperparameters wherever it is moved.
  std::function<nb::object(size_t)> start = [single, content, hyperparameters](size_t i) {
    return single(nb::borrow(PyList_GET_ITEM(content.ptr(), static_cast<Py_ssize_t>(i))), hyperparameters);
  };
  co_return co_await gather_bounded(static_cast<size_t>(PyList_GET_SIZE(content.ptr())), kInFlight, std::move(start));
}

}  // namespace

void define_vllm_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the vLLM EM invoker.");
  // A copy for Python readers. gather_bounded is given kInFlight, so assigning to this attribute
  // does not change the limit.
  m.attr("MAX_CONCURRENT_REQUESTS") = nb::int_(kInFlight);
  rt::py::ClassBuilder b = subclass(
      "VLLMEMInvoker", kModule,
      "An invoker of embedding models served by vLLM, through its OpenAI-compatible "
      "embeddings endpoint.\n\n"
      "Each item goes out as one user message whose parts are its texts, images and audio; "
      "the requests of one call run concurrently.");
  b.attr("_supported_attachments", lm_invoker::attachment_types({"AUDIO", "IMAGE"}));
  // Goes with the tuple branch of format_content, which puts several kinds of content into one
  // message.
  b.attr("_mix_modalities", nb::bool_(true));
  // An argument that accepts None and defaults to it.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  // Arguments are bound by position, so this list must keep the order of the parameters of `init`.
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), nb::arg("base_url"),
           none("api_key"), none("model_kwargs"), none("default_hyperparameters"),
           none("retry_config"), none("truncation_config"), none("vector_fuser"),
           none("client_config"), none("content_policy"),
           "Builds the invoker; without `api_key` no Authorization header is sent. "
           "`model_kwargs` are further settings of the HTTP client.");
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"));
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content"));
  b.method("_parse_text", &parse_text, nb::arg("self"), nb::arg("content"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_parse_url_attachment", &parse_url_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "One request per item, at most MAX_CONCURRENT_REQUESTS in flight; vectors in input order.");
  // `_invoke` finds this method by name on the instance, so the name here and the one looked up
  // there must stay the same.
  b.method("_invoke_single", rt::coro::async_fn(b.qualname("_invoke_single"), &invoke_single),
           nb::arg("self"), nb::arg("item"), nb::arg("hyperparameters").none(),
           "One request for one item's messages; its vector.");
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_http_client),
           nb::arg("self"), "Closes the HTTP client and puts a new one in its place.");
  annotate_members(b, {{"base_url", "str"}});
  m.attr("VLLMEMInvoker") = b.build();
  rt::py::set_all(m, {"VLLMEMInvoker"});
}

}  // namespace inference::em_invoker::vllm
