// ravu_inference.em_invoker.cohere_em_invoker: texts and images through the Cohere
// embed API (version 2), one request for the whole list.
#include "inference/_providers/api_client.h"
#include "inference/_providers/cohere_client.h"
#include "inference/_providers/reply_vectors.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/cohere.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::cohere {
namespace {

namespace key = cohere_schema::key;
using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;

// Embeds a list of texts and images with one request on a client that lives as long as the
// invoker. Construction checks the input type, builds that client and notes from the model's name
// whether images are accepted. Content is first turned into typed parts; `invoke` sorts these into
// the request's arguments, sends it and reads the vectors from the raw JSON reply if there is one,
// else from the reply object. Hyperparameters must pass through `format_hyperparameters` first,
// since `invoke` expects a mapping and merges it over the content.
constexpr const char* kModule = "ravu_inference.em_invoker.cohere_em_invoker";
constexpr const char* kTruncationWarning =
    "Auto truncation (END) is deprecated and will be removed in version 0.7. To keep truncation behavior, "
    "pass either:\n"
    "  1. truncation_config=TruncationConfig(...), or\n"
    "  2. default_hyperparameters={'truncate': 'END'}\n"
    "In 0.7, inputs exceeding token limits will raise an error instead of being silently truncated.";

// Shared by construction and release, so both name the same class when they set up or replace the
// client.
nb::object client_type() {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference._providers.cohere_client.AsyncClientV2"); }};
  return nb::borrow(cls.get());
}

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object base_url,
          nb::object model_kwargs, nb::object default_hyperparameters, nb::object retry_config,
          nb::object truncation_config, nb::object vector_fuser, nb::object input_type,
          nb::object client_config, nb::object content_policy) {
  // Comes first because the retry timeout and the model name are read from `self` further down.
  init_base(self, provider_model_id("COHERE", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  static constinit rt::py::Once validate{
      [] { return rt::py::lookup("ravu_core.utils.validate_enum"); }};
  static constinit rt::py::Once input_types{
      [] { return rt::py::lookup("ravu_inference.em_invoker.schema.cohere.CohereInputType"); }};
  // Checked before the value is stored and before a client exists, so a bad input type leaves no
  // client behind.
  validate(input_types.get(), input_type);
  self.attr("input_type") = input_type;
  nb::dict options = options_of(model_kwargs);
  // The key has a parameter of its own. A second one in `model_kwargs` is refused like a repeated
  // Python keyword, instead of one silently winning.
  if (options.contains("api_key"))
    rt::py::raise_repeated_keyword("AsyncClientV2", nb::str("api_key"));
  // The retry configuration's timeout replaces one given in `model_kwargs`. The base URL does so
  // only when it is given, so one inside `model_kwargs` survives a None argument.
  options[text(key::TIMEOUT)] = retry_timeout(self);
  if (!base_url.is_none()) options[text(key::BASE_URL)] = base_url;
  nb::dict settings;
  settings["api_key"] = api_key;
  settings.update(options);
  self.attr("client") = kept_client(self, client_type(), settings);
  // The version is the end of the name: "embed-english-v3.0" accepts images, "embed-english-v2.0"
  // does not. The answer is fixed here and read for each attachment.
  std::string name = nb::cast<std::string>(nb::str(nb::getattr(self, interned("model_name"))));
  self.attr("_is_multimodal") = nb::bool_(name.ends_with("v3.0") || name.ends_with("v4.0"));
}

// The last argument, whether the input was a list, is ignored: the input type is the one chosen at
// construction and replaces any in the hyperparameters. The result is a new dict even for None,
// which `invoke` relies on.
nb::object format_hyperparameters(nb::handle self, nb::object hyperparameters, nb::handle) {
  refuse_keys(hyperparameters, {"texts", "images", "inputs", "model"});
  nb::dict formatted;
  if (!hyperparameters.is_none()) formatted.update(hyperparameters);
  nb::object input_type = nb::getattr(self, "input_type");
  // An enum member gives its value; a plain string has no such attribute and is used as it is.
  nb::object value = nb::getattr(input_type, "value", input_type);
  formatted[text(key::INPUT_TYPE)] = value;
  return formatted;
}

// Items are converted here, before the retried call: an image part for each attachment
// and a text part for each text, so a refused item sends nothing.
nb::object format_content(nb::handle self, nb::handle content) {
  // Strings skip this parser and go into a text part directly, so it is called for the other items
  // alone.
  nb::object parse = nb::getattr(self, interned("_parse_content"));
  nb::list out;
  for (nb::handle item : invoker::new_list(content)) {
    nb::dict part;
    if (PyUnicode_Check(item.ptr())) {
      part[text(key::TYPE)] = "text";
      part["text"] = item;
    } else {
      nb::dict url;
      url[text(key::URL)] = parse(item);
      part[text(key::TYPE)] = text(key::IMAGE_URL);
      part[text(key::IMAGE_URL)] = url;
    }
    out.append(part);
  }
  return out;
}

// The model is checked before the image is encoded, so a text-only model refuses it without that
// work.
nb::object parse_attachment(nb::handle self, nb::object content) {
  if (!truthy(nb::getattr(self, "_is_multimodal"))) attachments_refused(self);
  return data_url(content);
}

// A list of texts goes as `texts`, of images as `images`; a mixed list as `inputs`, one
// per item, so each vector belongs to its item.
nb::dict embed_arguments(nb::handle content) {
  // One pass fills all three lists, `inputs` with each part in order. Two texts and one image give
  // 2, 1 and 3 entries, and the three inputs are sent; two texts alone are sent as `texts`.
  nb::list texts, images, inputs;
  for (nb::handle part : invoker::new_list(content)) {
    if (nb::cast<std::string>(part["type"]) == "text") texts.append(part["text"]);
    else images.append(part[text(key::IMAGE_URL)][text(key::URL)]);
    nb::dict input;
    nb::list parts;
    parts.append(part);
    input["content"] = parts;
    inputs.append(input);
  }
  nb::dict kwargs;
  if (nb::len(texts) && nb::len(images)) {
    kwargs["inputs"] = inputs;
  } else {
    // At most one of the two lists has entries here. Both names are passed all the same, the other
    // as an empty list, and an empty input passes two empty lists.
    kwargs["texts"] = texts;
    kwargs["images"] = images;
  }
  return kwargs;
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  // The presence of the key counts, not its value, so an explicit choice of no truncation also
  // keeps the warning away.
  int truncating = PySequence_Contains(hyperparameters.ptr(), text(key::TRUNCATE).ptr());
  if (truncating < 0) throw nb::python_error();
  if (nb::getattr(self, "truncation_config").is_none() && !truncating)
    nb::getattr(self, interned("_logger")).attr("warning")(kTruncationWarning);
  nb::dict kwargs = embed_arguments(content);
  kwargs[text(key::MODEL)] = nb::getattr(self, interned("model_name"));
  // Merged last, so these entries win over those above. The content and model keys were refused
  // earlier and cannot be replaced this way.
  kwargs.update(hyperparameters);
  nb::object embedding = call(nb::getattr(self, "client").attr("embed"), nb::tuple(), kwargs);
  nb::object reply = co_await await_py(std::move(embedding));
  constexpr const char* kFloats = "embeddings.float";
  providers::ReplyVectors read(kFloats, "");
  // Valid when the client kept the raw reply. The vectors are then read from the parsed JSON,
  // without going through the reply object's attributes.
  nb::object wire = providers::cohere_reply_wire(reply);
  if (wire.is_valid()) {
    rt::json::WireValue* w = rt::json::as_wire(wire);
    if (w) {
      rt::json::Element root = providers::readable_element(*w);
      // A missing "embeddings", a missing "float" and a "float" that is no array all leave
      // `floats` empty and end in the same refusal.
      std::optional<rt::json::Element> embeddings = reply_member(root, "embeddings");
      std::optional<simdjson::dom::array> floats = embeddings ? array_member(*embeddings, "float") : std::nullopt;
      if (!floats) providers::raise_no_vectors(kFloats, root);
      read.reserve(floats->size());
      for (rt::json::Element vector : *floats) read.add(std::nullopt, vector);
      co_return read.take();
    }
  }
  // The None defaults let a reply without these attributes reach the list check below, which
  // refuses it with the shared message instead of an AttributeError.
  nb::object floats = nb::getattr(nb::getattr(reply, "embeddings", nb::none()), "float_", nb::none());
  if (!PyList_Check(floats.ptr())) providers::raise_no_vectors(kFloats, wire.is_valid() ? wire : reply);
  for (nb::handle vector : floats) read.add(nb::none(), vector);
  co_return read.take();
}

Task<void> release_resources(nb::object self) { co_await release_kept_client(std::move(self), client_type()); }

}  // namespace

void define_cohere_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the Cohere EM invoker.");
  // For Python readers; `init` tests the same two endings as literals, so a new version must be
  // added in both places.
  m.attr("MULTIMODAL_MODEL_VERSION") = nb::make_tuple("v3.0", "v4.0");
  rt::py::module_types(m, {{"MULTIMODAL_MODEL_VERSION", "tuple[str, ...]"}});
  rt::py::ClassBuilder b = subclass(
      "CohereEMInvoker", kModule,
      "An invoker of Cohere embedding models through the Cohere embed API (version 2).\n\n"
      "Embeds the whole list in one request; images for the multimodal models (names ending "
      "with one of `MULTIMODAL_MODEL_VERSION`), sent inline as data URLs.");
  b.attr("_supported_attachments", lm_invoker::attachment_types({"IMAGE"}));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  // The default argument is the enum member itself, looked up while the class is being built, so
  // the Cohere schema module must be defined before this function runs.
  static constinit rt::py::Once search_document{[] {
    return nb::object(rt::py::lookup("ravu_inference.em_invoker.schema.cohere.CohereInputType")
                          .attr("SEARCH_DOCUMENT"));
  }};
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"), none("base_url"),
           none("model_kwargs"), none("default_hyperparameters"), none("retry_config"),
           none("truncation_config"), none("vector_fuser"), nb::arg("input_type") = search_document.get(),
           none("client_config"), none("content_policy"),
           "Builds the invoker; `api_key` None leaves the key to the client (CO_API_KEY, then "
           "COHERE_API_KEY).");
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"));
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters"),
           "One embed request for the whole list; the vectors in input order.");
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the client and puts a new one of the same settings in its place.");
  annotate_members(b, {{"base_url", "str | None"}, {"input_type", "CohereInputType | str"}});
  m.attr("CohereEMInvoker") = b.build();
  rt::py::set_all(m, {"CohereEMInvoker", "MULTIMODAL_MODEL_VERSION"});
}

}  // namespace inference::em_invoker::cohere
