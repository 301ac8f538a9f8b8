// ravu_inference.em_invoker.voyage_em_invoker: texts, images and video through the
// Voyage AI embedding API, in the mode the model name selects: standard, multimodal or
// contextualized.
#include "inference/_providers/reply_vectors.h"
#include "inference/_providers/voyage_client.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/voyage.h"
#include "rt/py/annotate.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::voyage {
namespace {

namespace key = voyage_schema::key;
namespace input_type = voyage_schema::input_type;
using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;

// Embeds a whole list of items with a single client call, shaped by a mode that `init` derives
// from the model name and stores in `_embed_mode`. The mode decides what the parse methods return,
// whether `_format_content` wraps each item, which client method `_invoke` picks from
// EMBED_METHOD_MAP and where the vectors sit in the reply. A change to the modes therefore has to
// be carried through all of these places. The `client` attribute is made in `init` and used by
// each call.
constexpr const char* kModule = "ravu_inference.em_invoker.voyage_em_invoker";
constexpr const char* kSchema = "ravu_inference.em_invoker.schema.voyage";

// Shared by `init` and `release_resources`, so the client that is created and the one that is
// released are of the same class.
nb::object client_type() {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference._providers.voyage_client.AsyncClient"); }};
  return nb::borrow(cls.get());
}

nb::object mode(const char* member) {
  return rt::py::lookup(std::string(kSchema) + ".EmbedMode").attr(member);
}

// Reads the mode from the instance on each call, so it works only once `init` has set
// `_embed_mode`.
bool is_mode(nb::handle self, const char* member) {
  return nb::getattr(self, "_embed_mode").equal(mode(member));
}

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object model_kwargs,
          nb::object default_hyperparameters, nb::object retry_config, nb::object truncation_config,
          nb::object vector_fuser, nb::object voyage_input_type, nb::object client_config,
          nb::object content_policy) {
  // Resolved before anything is stored, so a failure here leaves no half-built state on `self`.
  nb::object api = resolve_api_key(api_key, "VOYAGE_API_KEY");
  init_base(self, provider_model_id("VOYAGE", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  nb::dict options = options_of(model_kwargs);
  static constinit rt::py::Once retries{
      [] { return rt::py::lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES"); }};
  // Assigned over the caller's options: a timeout or retry count in `model_kwargs` is replaced
  // without an error, so the retry settings given to the invoker stay in charge.
  options[text(key::TIMEOUT)] = retry_timeout(self);
  options[text(key::MAX_RETRIES)] = retries.get();
  // None skips the check and is kept as None, which `_invoke` then passes on as the input type.
  if (!voyage_input_type.is_none()) {
    static constinit rt::py::Once validate{
        [] { return rt::py::lookup("ravu_core.utils.validate_enum"); }};
    validate(rt::py::lookup(std::string(kSchema) + ".VoyageInputType"), voyage_input_type);
  }
  self.attr("input_type") = voyage_input_type;
  // Refused because the update below would let the caller's entry replace the resolved key.
  if (options.contains(text(key::API_KEY)))
    rt::py::raise_repeated_keyword("AsyncClient", nb::str("api_key"));
  nb::dict settings;
  settings[text(key::API_KEY)] = api;
  settings.update(options);
  self.attr("client") = kept_client(self, client_type(), settings);
  std::string name = nb::cast<std::string>(nb::str(nb::getattr(self, interned("model_name"))));
  // A plain, case-sensitive prefix test: "voyage-multimodal-3" selects MULTIMODAL,
  // "voyage-context-3" selects CONTEXT, and "voyage-3" falls through to STANDARD.
  if (name.starts_with("voyage-multimodal")) {
    self.attr("_embed_mode") = mode("MULTIMODAL");
    // Set on the instance, so only invokers of a multimodal model get it.
    self.attr("_mix_modalities") = nb::bool_(true);
  } else if (name.starts_with("voyage-context")) {
    self.attr("_embed_mode") = mode("CONTEXT");
    // The empty set on the instance hides the image and video types declared on the class.
    self.attr("_supported_attachments") = nb::set();
  } else {
    self.attr("_embed_mode") = mode("STANDARD");
  }
}

// Bad hyperparameters are refused once, before any request.
nb::object format_hyperparameters(nb::handle self, nb::object hyperparameters, nb::handle) {
  // The content is passed to the client method as its positional argument, so it must not also
  // arrive as a keyword.
  refuse_keys(hyperparameters, {"texts", "inputs"});
  if (hyperparameters.is_none()) return hyperparameters;
  // Only a truthy value is refused; an explicit False or None passes and stays in the
  // hyperparameters. With automatic chunking one text could yield several vectors, whereas
  // `_invoke` reads just the first chunk of each document.
  nb::object chunking = nb::borrow(hyperparameters).attr("get")(text(key::ENABLE_AUTO_CHUNKING));
  if (!chunking.is_none() && truthy(chunking)) {
    static constinit rt::py::Once error{
        [] { return rt::py::lookup("ravu_inference.exceptions.ProviderInvalidArgsError"); }};
    client_management::raise_instance(
        error(nb::arg("class_name") = class_name(self),
              nb::arg("message") = "'enable_auto_chunking' is not supported. Please chunk the content before "
                                   "invocation instead."));
  }
  return hyperparameters;
}

// In multimodal mode each item becomes one dict holding all its parts, so a tuple of a text and an
// image stays a single input with a single vector.
nb::object format_content(nb::handle self, nb::handle content) {
  nb::object parse = nb::getattr(self, interned("_parse_content"));
  bool multimodal = is_mode(self, "MULTIMODAL");
  nb::list out;
  for (nb::handle item : invoker::new_list(content)) {
    nb::list parts;
    if (PyTuple_Check(item.ptr()))
      for (nb::handle member : item) parts.append(parse(member));
    else
      parts.append(parse(item));
    if (multimodal) {
      nb::dict input;
      input[text(key::CONTENT)] = parts;
      out.append(input);
    } else {
      // A plain item has exactly one part, so the list keeps one entry per item: ["a", "b"] stays
      // ["a", "b"].
      for (nb::handle p : parts) out.append(p);
    }
  }
  return out;
}

// The type name is used twice, as the value of the type entry and as the key of the content, so
// the two cannot disagree.
nb::dict part(std::string_view type, nb::handle value) {
  nb::dict p;
  p[text(key::TYPE)] = text(type);
  p[text(type)] = value;
  return p;
}

// Outside multimodal mode the text stays a bare value, because `_invoke` hands the list to the
// client method directly or wraps each text as a chunk.
nb::object parse_text(nb::handle self, nb::object content) {
  if (!is_mode(self, "MULTIMODAL")) return content;
  return part(input_type::TEXT, content);
}

// Only the multimodal mode takes attachments. What is not a video is sent as an image, which
// relies on the class listing just these two types.
nb::object parse_attachment(nb::handle self, nb::object content) {
  if (!is_mode(self, "MULTIMODAL")) attachments_refused(self);
  return part(mime_is(content, "video") ? input_type::VIDEO_BASE64 : input_type::IMAGE_BASE64, data_url(content));
}

// Same choice as for inline data, but the address itself is sent and nothing is encoded.
nb::object parse_url_attachment(nb::handle self, nb::object content) {
  if (!is_mode(self, "MULTIMODAL")) attachments_refused(self);
  return part(mime_is(content, "video") ? input_type::VIDEO_URL : input_type::IMAGE_URL, content.attr("url"));
}

// Builds the arguments, picks the client method for the mode, awaits it once and reads the vectors
// from the reply.
Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  nb::dict kwargs;
  kwargs[text(key::MODEL)] = nb::getattr(self, interned("model_name"));
  kwargs[text(key::INPUT_TYPE)] = nb::getattr(self, "input_type");
  // Merged last, so a hyperparameter such as an input type overrides the one stored on the
  // instance.
  if (!hyperparameters.is_none()) kwargs.update(hyperparameters);
  bool context = is_mode(self, "CONTEXT");
  nb::object inputs = content;
  // Each text becomes a document of its own: ["a", "b"] turns into [["a"], ["b"]]. Put into one
  // document, the texts would be embedded as context for each other.
  if (context) {
    nb::list documents;
    for (nb::handle item : invoker::new_list(content)) {
      nb::list chunks;
      chunks.append(item);
      documents.append(chunks);
    }
    inputs = documents;
  }
  // Looked up at the first call and then kept, so assigning a different dict to the module
  // attribute afterwards has no effect here.
  static constinit rt::py::Once methods{
      [] { return nb::object(rt::py::import(kModule).attr("EMBED_METHOD_MAP")); }};
  nb::object method = nb::getattr(nb::getattr(self, "client"), nb::str(methods.get()[nb::getattr(self, "_embed_mode")]));
  nb::object embedding = call(method, nb::make_tuple(inputs), kwargs);
  nb::object reply = co_await await_py(std::move(embedding));
  const providers::VoyageEmbeddings* ours = providers::voyage_reply(reply);
  // The contextualized mode skips this shortcut and reads its nested results below.
  if (ours && !context) co_return ours->embeddings;  // read by our client's rules
  // A missing attribute becomes None, fails the list check and is reported as a reply without
  // vectors, not as an AttributeError.
  nb::object listed = nb::getattr(reply, context ? "results" : "embeddings", nb::none());
  if (!PyList_Check(listed.ptr())) providers::raise_no_vectors(context ? "results" : "embeddings", reply);
  providers::ReplyVectors read(context ? "results" : "embeddings", context ? "embeddings[0]" : "");
  for (nb::handle item : listed) {
    // Here an entry of the list is the vector itself; in contextualized mode it is a document that
    // holds a list of vectors.
    if (!context) {
      read.add(nb::none(), item);
      continue;
    }
    // One chunk per document: a document without its vector leaves the count short.
    nb::object chunks = nb::getattr(item, "embeddings", nb::none());
    if (PyList_Check(chunks.ptr()) && PyList_GET_SIZE(chunks.ptr()) > 0) read.add(nb::none(), chunks[0]);
  }
  co_return read.take();
}

// Given the same client type as in `init`, so the replacement matches the client it takes over
// from.
Task<void> release_resources(nb::object self) { co_await release_kept_client(std::move(self), client_type()); }

}  // namespace

void define_voyage_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the Voyage EM invoker.");
  // The keys are the values `init` can store in `_embed_mode`, and the values are the method names
  // looked up on the client. A mode missing here would fail in `_invoke` with a KeyError.
  nb::dict methods;
  methods[mode("STANDARD")] = "embed";
  methods[mode("MULTIMODAL")] = "multimodal_embed";
  methods[mode("CONTEXT")] = "contextualized_embed";
  m.attr("EMBED_METHOD_MAP") = methods;
  rt::py::module_types(m, {{"EMBED_METHOD_MAP", "dict[EmbedMode, str]"}});
  rt::py::ClassBuilder b = subclass(
      "VoyageEMInvoker", kModule,
      "An invoker of Voyage AI embedding models.\n\n"
      "The model name selects the mode: \"voyage-multimodal...\" embeds texts, images and video, "
      "alone or mixed in one item; \"voyage-context...\" embeds each text as a one-chunk "
      "document; any other model embeds texts.");
  // The class-wide default, which `init` narrows to nothing for contextualized models.
  b.attr("_supported_attachments", lm_invoker::attachment_types({"IMAGE", "VIDEO"}));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  // Leaving the argument out means QUERY, whereas passing None explicitly means no input type; the
  // two are not the same.
  static constinit rt::py::Once query{[] {
    return nb::object(rt::py::lookup(std::string(kSchema) + ".VoyageInputType").attr("QUERY"));
  }};
  // The order follows the parameters of `init`, where the Python argument `input_type` is called
  // voyage_input_type so as not to clash with the namespace alias.
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"), none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"),
           none("vector_fuser"), nb::arg("input_type").none() = query.get(), none("client_config"),
           none("content_policy"), "Builds the invoker; the key comes from `api_key` or `VOYAGE_API_KEY`.");
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "One request of the mode's method for the whole list; the vectors in input order.");
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_parse_url_attachment", &parse_url_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_parse_text", &parse_text, nb::arg("self"), nb::arg("content"));
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the client and puts a new one of the same settings in its place.");
  annotate_members(b, {{"input_type", "VoyageInputType | str | None"}});
  m.attr("VoyageEMInvoker") = b.build();
  rt::py::set_all(m, {"VoyageEMInvoker", "EMBED_METHOD_MAP"});
}

}  // namespace inference::em_invoker::voyage
