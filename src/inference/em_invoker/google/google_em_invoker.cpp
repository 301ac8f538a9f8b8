// ravu_inference.em_invoker.google_em_invoker: texts, images, audio, video and documents
// through Google Gen AI (the Gemini API with a key, or Vertex AI with service-account
// credentials), a new client for every call.
#include "inference/_providers/reply_vectors.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/google.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::google {
namespace {

namespace key = google_schema::key;
using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;

// Embeds contents through the Google Gen AI client. Construction folds the options, the timeout
// and the authentication settings into one dict, `client_params`, and `invoke` builds a client
// from it, sends the whole content list in one `embed_content` request and closes that client
// again. `format_content` gives the list its request shape: one entry per item, with the members
// of a tuple kept together in an inner list. The reply is read as raw JSON when it has that form
// and as Python objects otherwise. The Vertex AI entry of `client_params` also decides the
// telemetry name and whether items other than text are refused.
constexpr const char* kModule = "ravu_inference.em_invoker.google_em_invoker";
constexpr const char* kClientModule = "ravu_inference._providers.google_genai_client";
constexpr const char* kMultimodalPrefix = "gemini-embedding-2";

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object credentials_path,
          nb::object credentials_info, nb::object project_id, nb::object location, nb::object model_kwargs,
          nb::object default_hyperparameters, nb::object retry_config, nb::object truncation_config,
          nb::object vector_fuser, nb::object client_config, nb::object content_policy) {
  std::string name = rt::py::text_argument(model_name, "model_name");
  // A prefix test, so suffixed names count too: "gemini-embedding-2-x" gives true,
  // "gemini-embedding-001" gives false.
  self.attr("_mix_modalities") = nb::bool_(name.starts_with(kMultimodalPrefix));
  init_base(self, provider_model_id("GOOGLE", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  nb::dict params = options_of(model_kwargs);
  // Read from `self`, so it has to follow `init_base`, which is what receives `retry_config`.
  nb::object timeout = retry_timeout(self);
  static constinit rt::py::Once to_ms{
      [] { return rt::py::lookup("ravu_inference.constants.SECONDS_TO_MILLISECONDS"); }};
  nb::dict http_options;
  // The timeout is scaled by the seconds-to-milliseconds constant. None and 0 both end up as None,
  // so a zero timeout is not passed on as a limit of zero milliseconds.
  http_options[text(key::TIMEOUT)] =
      !timeout.is_none() && truthy(timeout) ? nb::object(timeout * to_ms.get()) : nb::object(nb::none());
  // Assigned after the caller's options are taken in, so an entry of the same name in
  // `model_kwargs` is replaced as a whole, not merged.
  params[text(key::HTTP_OPTIONS)] = http_options;
  static constinit rt::py::Once auth{
      [] { return rt::py::lookup("ravu_inference.utils.google.build_google_auth_params"); }};
  nb::object found = auth(api_key, credentials_path, credentials_info, project_id, location);
  // Merged last, so authentication settings win over equal keys from `model_kwargs`. A result of
  // None leaves the options as they are.
  if (!found.is_none()) params.update(found);
  self.attr("client_params") = params;
}

nb::object otel_provider_name(nb::handle self) {
  nb::object vertex = nb::getattr(self, "client_params").attr("get")(text(key::VERTEXAI));
  // A missing entry and a false one mean the same here: the Gemini API. `texts_only` reads the
  // entry by the same rule.
  return nb::str(!vertex.is_none() && truthy(vertex) ? "gcp.vertex_ai" : "gcp.gen_ai");
}

// Vertex AI's text-embedding models (the :predict route) take texts only: a content
// with another part is refused here rather than dropped, which would shift the vectors.
bool texts_only(nb::handle self) {
  nb::object vertex = nb::getattr(self, "client_params").attr("get")(text(key::VERTEXAI));
  if (vertex.is_none() || !truthy(vertex)) return false;
  // The name is searched, not just its start. On Vertex AI "text-embedding-005" gives true and is
  // held to texts, while "gemini-embedding-001" gives false and may carry other parts.
  return nb::cast<std::string>(nb::str(nb::getattr(self, interned("model_name")))).find("gemini") == std::string::npos;
}

nb::object format_content(nb::handle self, nb::handle content) {
  // Looked up on `self`, so a subclass or instance that replaces `_parse_content` takes part. The
  // texts-only check is a pass of its own before the parsing pass, so a refused item raises before
  // any item has been parsed.
  nb::object parse = nb::getattr(self, interned("_parse_content"));
  if (texts_only(self))
    for (nb::handle item : invoker::new_list(content)) {
      bool text_item = PyUnicode_Check(item.ptr());
      if (PyTuple_Check(item.ptr())) {
        // A tuple starts as text and one member that is not a string turns it: ("a", "b") passes,
        // ("a", image) is refused. An empty tuple passes this check.
        text_item = true;
        for (nb::handle member : item) text_item = text_item && PyUnicode_Check(member.ptr());
      }
      if (!text_item)
        rt::py::raise_value_error("The " + rt::py::repr(nb::getattr(self, interned("model_name"))) +
                                  " model embeds texts only on Vertex AI.");
    }
  // The outer list keeps one entry per item, which ties vectors to inputs: ["a", ("b", image)]
  // becomes [parse("a"), [parse("b"), parse(image)]]. Flattening the tuple would give three
  // entries for two contents.
  nb::list out;
  for (nb::handle item : invoker::new_list(content)) {
    if (!PyTuple_Check(item.ptr())) {
      out.append(parse(item));
      continue;
    }
    nb::list parts;
    for (nb::handle member : item) parts.append(parse(member));
    out.append(parts);
  }
  return out;
}

nb::object parse_attachment(nb::handle, nb::object content) {
  // `Part` is looked up at the first attachment and kept, so later attachments skip the lookup.
  static constinit rt::py::Once part{
      [] { return rt::py::lookup(std::string(kClientModule) + ".types.Part"); }};
  return part.attr("from_bytes")(nb::arg("data") = content.attr("data"), nb::arg("mime_type") = content.attr("mime_type"));
}

nb::object parse_text(nb::handle, nb::object content) { return content; }

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  static constinit rt::py::Once client_type{
      [] { return rt::py::lookup(std::string(kClientModule) + ".Client"); }};
  static constinit rt::py::Once config_type{
      [] { return rt::py::lookup(std::string(kClientModule) + ".types.EmbedContentConfig"); }};
  // The client is local to this call, built from the `client_params` stored by `init`. Changes
  // made to that dict therefore show in the next call.
  nb::object client = call(client_type.get(), nb::tuple(), nb::getattr(self, "client_params"));
  nb::object config = call(config_type.get(), nb::tuple(), hyperparameters.is_none() ? nb::dict() : nb::borrow(hyperparameters));
  nb::object aio = client.attr("aio");
  nb::object embedding = aio.attr("models").attr("embed_content")(
      nb::arg("model") = nb::getattr(self, interned("model_name")), nb::arg("contents") = content,
      nb::arg("config") = config);
  // The failure is stored rather than handled in the catch block, because C++ does not allow
  // `co_await` inside a handler and closing the client has to be awaited. It is raised again once
  // the close is done.
  nb::object reply, failure;
  try {
    reply = co_await await_py(std::move(embedding));
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  // The call's own client goes with the call (a coroutine being closed awaits nothing).
  if (!failure.is_valid() || !closing(failure)) co_await await_py(aio.attr("aclose")());
  if (failure.is_valid()) client_management::raise_instance(failure);
  providers::ReplyVectors read("embeddings", "values");
  // A native wire value is read straight from its parsed JSON, without making Python objects for
  // the numbers. Both paths end in the same reader and refuse a reply that has no `embeddings`
  // list.
  if (rt::json::WireValue* wire = rt::json::as_wire(reply); wire && wire->native()) {
    std::optional<simdjson::dom::array> listed = array_member(wire->element(), "embeddings");
    if (!listed) providers::raise_no_vectors("embeddings", wire->element());
    read.reserve(listed->size());
    // The items are added without an index, in the order of the reply.
    for (rt::json::Element item : *listed) read.add(std::nullopt, read.member(item, "values"));
    co_return read.take();
  }
  // A missing attribute becomes None, which fails the list check below and so gets the same
  // refusal as a value of the wrong type.
  nb::object listed = nb::getattr(reply, "embeddings", nb::none());
  if (!PyList_Check(listed.ptr())) providers::raise_no_vectors("embeddings", reply);
  for (nb::handle item : listed) read.add(nb::none(), nb::getattr(read.item(item), "values", nb::none()));
  co_return read.take();
}

}  // namespace

void define_google_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the Google EM invoker.");
  m.attr("GOOGLE_MULTIMODAL_EMBEDDING_MODEL") = kMultimodalPrefix;
  rt::py::ClassBuilder b = subclass(
      "GoogleEMInvoker", kModule,
      "An invoker of Google embedding models through Google Gen AI: the Gemini API with an API "
      "key, or Vertex AI with service-account credentials.\n\n"
      "Attachments travel inline; models named \"gemini-embedding-2...\" embed a tuple of "
      "text and attachments as one vector.");
  // Wider than what a given model may take: on Vertex AI `format_content` still refuses
  // attachments for models without "gemini" in their name.
  b.attr("_supported_attachments", lm_invoker::attachment_types({"AUDIO", "DOCUMENT", "IMAGE", "VIDEO"}));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"), none("credentials_path"),
           none("credentials_info"), none("project_id"), nb::arg("location") = "us-central1", none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"), none("vector_fuser"),
           none("client_config"), none("content_policy"),
           "Builds the invoker: `api_key` for the Gemini API, or `credentials_path` / "
           "`credentials_info` for Vertex AI (only one of the three).");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "One embed_content call on a new client for the whole list; one vector per content.");
  b.method("_get_otel_provider_name", &otel_provider_name, nb::arg("self"));
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_parse_text", &parse_text, nb::arg("self"), nb::arg("content"));
  annotate_members(b, {{"credentials_path", "str | None"},
                       {"credentials_info", "Mapping[str, Any] | None"},
                       {"project_id", "str | None"},
                       {"location", "str"}});
  m.attr("GoogleEMInvoker") = b.build();
  rt::py::set_all(m, {"GoogleEMInvoker", "GOOGLE_MULTIMODAL_EMBEDDING_MODEL"});
}

}  // namespace inference::em_invoker::google
