// ravu_inference.em_invoker.bedrock_em_invoker: texts and images through the Bedrock
// runtime's InvokeModel, for three model families: Cohere (the whole list in one
// request), Amazon Titan (one request per text) and TwelveLabs Marengo (one request per
// text or image). A model may be named by an application inference profile, whose model
// is looked up once, at construction, on the Bedrock control plane.
#include <string>

#include "inference/_providers/bedrock_client.h"
#include "inference/_providers/reply_vectors.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/bedrock.h"
#include "inference/lm_invoker/bedrock/bedrock_lm_invoker.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/enums/str_enum.h"
#include "rt/json/dumps.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::bedrock {
namespace {

namespace key = bedrock_schema::key;
namespace input_type = bedrock_schema::input_type;
namespace output_type = bedrock_schema::output_type;
using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;
using lm_invoker::bedrock::one;

// Sends texts or images as JSON bodies to the Bedrock runtime and returns the reply vectors in
// input order. Construction settles the model family and stores it in `_model_type`, which
// `family` reads back whenever content, hyperparameters, request bodies or replies need a form of
// their own. Items and hyperparameters are shaped first; `invoke` then completes any unparsed
// items, builds all the bodies, opens a client and sends them through `one_body`, whose replies go
// to `vectors_of`. The last function binds these steps as methods of the Python class, and several
// of them look each other up on `self`, so a subclass can replace one.
constexpr const char* kModule = "ravu_inference.em_invoker.bedrock_em_invoker";
constexpr const char* kProfilePrefix = "arn:aws:bedrock:";
constexpr const char* kProfileSubstring = "application-inference-profile/";
constexpr size_t kInFlight = 16;  // requests of one call in flight at most

enum class Family { Cohere, Titan, Marengo };

// Compares the attribute's text exactly, so a ModelType member and its plain string value serve
// alike. A type added to the prefix table needs a branch here too, or each step that asks for the
// family raises ValueError.
Family family(nb::handle self) {
  std::string type = rt::py::str(nb::getattr(self, "_model_type"));
  if (type == "cohere") return Family::Cohere;
  if (type == "titan") return Family::Titan;
  if (type == "marengo") return Family::Marengo;
  std::string message = "Unsupported Bedrock embedding model type: ";
  message += rt::py::quoted(type);
  message += ".";
  rt::py::raise_value_error(message);
}

// --- construction ---------------------------------------------------------------------

void init(nb::handle self, nb::object model_name, nb::object access_key_id, nb::object secret_access_key,
          nb::object region_name, nb::object model_kwargs, nb::object default_hyperparameters,
          nb::object retry_config, nb::object truncation_config, nb::object vector_fuser,
          nb::object client_config, nb::object content_policy) {
  // The family comes first, so a name no family serves fails before anything is set up;
  // a profile's lookup is bounded by the time limit the retry configuration will have.
  nb::object limit = inference::invoker::with_default_timeout(
      nb::getattr(self, "_build_retry_config")(retry_config)).attr("timeout");
  // Looked up on `self`, so an override in a subclass decides the family. The timeout goes by
  // keyword and may be None.
  self.attr("_model_type") = nb::getattr(self, "_get_model_type")(model_name, access_key_id, secret_access_key,
                                                                   region_name, nb::arg("timeout") = limit);
  // The id is made from the name as it was passed, a profile ARN included. The model that the
  // lookup resolved serves to choose the family and is not kept.
  init_base(self, provider_model_id("BEDROCK", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  // Keeps the session and the client arguments from which `invoke` opens a runtime client for each
  // attempt.
  lm_invoker::bedrock::keep_session(self, access_key_id, secret_access_key, region_name, model_kwargs);
}

// Finds the type by prefix: "cohere.embed-english-v3" starts with "cohere.embed" and gives COHERE.
// A profile ARN says nothing of its model, so it is first exchanged for the name of the model
// behind it, and that name is matched instead.
nb::object get_model_type(nb::handle self, nb::object model_name, nb::object access_key_id,
                          nb::object secret_access_key, nb::object region_name, nb::object timeout) {
  std::string name = rt::py::text_argument(model_name, "model_name");
  // Both tests must hold. An ARN of another kind is not looked up; it goes to the prefix table as
  // it stands.
  if (name.starts_with(kProfilePrefix) && name.find(kProfileSubstring) != std::string::npos) {
    nb::object resolved = nb::getattr(self, "_get_inference_profile_model")(
        model_name, access_key_id, secret_access_key, region_name, nb::arg("timeout") = timeout);
    // An override of the lookup may return anything, so its result gets the same text check as the
    // argument did.
    name = rt::py::text_argument(resolved, "the inference profile's model");
  }
  // Read from the module at each call, so a prefix added from Python takes effect for invokers
  // built later. The type check guards the borrow as a dict below.
  nb::object table = rt::py::import(kModule).attr("MODEL_TYPE_PREFIX_MAP");
  if (!PyDict_Check(table.ptr())) rt::py::raise_type_error("MODEL_TYPE_PREFIX_MAP must be a dict");
  // The first match in insertion order wins, so a longer prefix must be inserted before a shorter
  // one that it begins with.
  for (auto [prefix, type] : nb::borrow<nb::dict>(table))
    if (name.starts_with(rt::py::str(prefix))) return nb::borrow(type);
  rt::py::raise_value_error(
      "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs Marengo embedding "
      "models. Unsupported model name: " + name + ". ");
}

// Blocking: one GetInferenceProfile request on the control plane, whose endpoint comes
// from AWS_ENDPOINT_URL_BEDROCK, then AWS_ENDPOINT_URL, else the region's.
nb::object get_inference_profile_model(nb::object model_name, nb::object access_key_id,
                                       nb::object secret_access_key, nb::object region_name, nb::object timeout) {
  // The factory is looked up at the first use and kept for later calls.
  static constinit rt::py::Once make_client{
      [] { return rt::py::lookup("ravu_inference._providers.bedrock.client"); }};
  nb::object client = make_client("bedrock", nb::arg("region_name") = region_name,
                                  nb::arg("aws_access_key_id") = access_key_id,
                                  nb::arg("aws_secret_access_key") = secret_access_key);
  nb::object reply;
  try {
    // None, zero and negative values set no limit here and leave the client's own in force.
    if (!timeout.is_none()) {
      double seconds = PyFloat_AsDouble(timeout.ptr());
      // -1.0 is both a legal value and PyFloat_AsDouble's error mark, so the pending Python error
      // decides which one it is.
      if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
      if (seconds > 0) providers::bedrock::limit_time(client, seconds);
    }
    reply = client.attr("get_inference_profile")(nb::arg("inferenceProfileIdentifier") = model_name);
  } catch (nb::python_error&) {
    // The client serves this single request, so it is closed on failure as well as on success; the
    // bare `throw` then passes on the original Python error.
    client.attr("close")();
    throw;
  }
  client.attr("close")();
  // Each malformed shape of the reply ends in this one message: no list, an empty list, a first
  // entry that is no mapping, an ARN that is not text, or an ARN without a slash.
  auto none_found = [] { rt::py::raise_value_error("Inference profile has no associated models."); };
  nb::object models = reply.attr("get")("models");
  if (models.is_none() || !PyList_Check(models.ptr()) || PyList_GET_SIZE(models.ptr()) == 0) none_found();
  // The first model stands for the whole profile. The reference is borrowed from `models`, which
  // stays alive to the end of the function.
  nb::handle first = PyList_GET_ITEM(models.ptr(), 0);
  if (!is_mapping(first)) none_found();
  nb::object arn = nb::borrow(first).attr("get")("modelArn");
  if (!PyUnicode_Check(arn.ptr())) none_found();
  std::string text_arn = nb::cast<std::string>(arn);
  // Keeps what follows the first slash:
  // "arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3" gives
  // "cohere.embed-english-v3", the form that the prefix table matches.
  size_t slash = text_arn.find('/');
  if (slash == std::string::npos) none_found();
  return text(std::string_view(text_arn).substr(slash + 1));
}

// --- request forms ----------------------------------------------------------------------

// Keys that carry the content are the invoker's; Cohere's input type follows the input's
// shape and is set on a copy, so the caller's mapping stays as it was.
nb::object format_hyperparameters(nb::handle self, nb::object hyperparameters, nb::handle is_list_input) {
  switch (family(self)) {
    case Family::Cohere: {
      refuse_keys(hyperparameters, {"texts"});
      // A new dict is made even when the caller gave None, since Cohere requests carry an input
      // type in either case.
      nb::dict formatted;
      if (!hyperparameters.is_none()) formatted.update(hyperparameters);
      // Written after the caller's entries, so it replaces an input type given there. A list is
      // embedded as documents to be searched, a single input as a query.
      formatted[text(key::INPUT_TYPE)] =
          text(truthy(is_list_input) ? input_type::SEARCH_DOCUMENT : input_type::SEARCH_QUERY);
      return formatted;
    }
    case Family::Titan:
      refuse_keys(hyperparameters, {"inputText"});
      // Returned as the same object, None included; `request_bodies` accepts None and copies
      // before it changes anything.
      return hyperparameters;
    case Family::Marengo:
      refuse_keys(hyperparameters, {"inputText", "mediaSource"});
      return hyperparameters;
  }
  return hyperparameters;
}

// Items are converted here, before the retried call: a refused item (an image for a
// text-only family, a URL attachment) fails once and sends nothing.
nb::object format_content(nb::handle self, nb::handle content) { return parsed_contents(self, content); }

// Marengo's text becomes a request body of its own at this point. For the other families the text
// stays a string, which `request_bodies` later puts under the family's key.
nb::object parse_text(nb::handle self, nb::object content) {
  if (family(self) != Family::Marengo) return content;
  nb::dict body = one(key::INPUT_TYPE_MARENGO, text(input_type::TEXT));
  body[text(key::INPUT_TEXT)] = content;
  return body;
}

// An image travels inside the body as base64 text under the media source. The other two families
// leave at the first line, before anything is encoded.
nb::object parse_attachment(nb::handle self, nb::object content) {
  if (family(self) != Family::Marengo) attachments_refused(self);
  nb::dict body = one(key::INPUT_TYPE_MARENGO, text(input_type::IMAGE));
  body[text(key::MEDIA_SOURCE)] = one(key::BASE64_STRING, base64_of(content));
  return body;
}

// The list as `_invoke` sends it: items `_format_content` made already pass as they are
// (texts for Cohere and Titan, bodies for Marengo); others are parsed here.
nb::list parsed_items(nb::handle self, nb::handle content, Family f) {
  // Looked up at the first item that needs it, so a list that is already converted does not touch
  // `_parse_content`.
  nb::object parse;
  nb::list out;
  for (nb::handle item : invoker::new_list(content)) {
    // The Python type tells whether an item is converted: a dict for Marengo, a string for the
    // others. A bare string given to Marengo is therefore parsed, while a dict goes through
    // unchecked.
    bool ready = f == Family::Marengo ? PyDict_Check(item.ptr()) : PyUnicode_Check(item.ptr());
    if (ready) {
      out.append(item);
      continue;
    }
    if (!parse.is_valid()) parse = nb::getattr(self, interned("_parse_content"));
    out.append(parse(item));
  }
  return out;
}

// The JSON texts of the request bodies, in json.dumps' layout.
nb::list request_bodies(nb::handle items, nb::handle hyperparameters, Family f) {
  // Three texts give one body for Cohere and three for Titan. An empty list gives Cohere one body
  // with no texts and the other families no body at all.
  nb::list bodies;
  auto add = [&](nb::dict body) { bodies.append(text(rt::json::dumps(body))); };
  bool any = !hyperparameters.is_none();
  if (f == Family::Cohere) {
    nb::dict body = one(key::TEXTS, items);
    // Hyperparameters are merged over the content, so a "texts" key among them would replace it;
    // `format_hyperparameters` refuses that key beforehand.
    if (any) body.update(hyperparameters);
    add(body);
    return bodies;
  }
  // Marengo takes every hyperparameter but "inputType", which the item sets.
  nb::dict extra;
  // A copy, because a key may be deleted from it below and the caller's mapping must keep its
  // entries.
  if (any) extra.update(hyperparameters);
  // Left in, the caller's value would overwrite the item's own in the update below and could label
  // an image as text. Deleting an absent key raises KeyError, which is the ordinary case and is
  // cleared; other errors go on to the caller.
  if (f == Family::Marengo && PyDict_DelItem(extra.ptr(), text(key::INPUT_TYPE_MARENGO).ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
  }
  for (nb::handle item : items) {
    // Each item gets a fresh dict, so merging the hyperparameters does not alter a Marengo body
    // held in the content list, which a retry may send again.
    nb::dict body;
    if (f == Family::Titan)
      body[text(key::INPUT_TEXT)] = item;
    else
      body.update(item);
    body.update(extra);
    add(body);
  }
  return bodies;
}

// --- replies ----------------------------------------------------------------------------

// A mapping's member, invalid when absent.
nb::object get(nb::handle mapping, std::string_view k) {
  // The lookup returns a borrowed reference, or null both for an absent key and for an error; the
  // error check keeps the two apart.
  PyObject* v = PyDict_GetItemWithError(mapping.ptr(), text(k).ptr());
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v ? nb::borrow(v) : nb::object();
}
// Absent, JSON null and "not a dict at all" all read as None, so a reply of the wrong shape
// reaches the vector checks instead of failing in the lookup.
nb::object get_or_none(nb::handle mapping, std::string_view k) {
  nb::object v = PyDict_Check(mapping.ptr()) ? get(mapping, k) : nb::object();
  return v.is_valid() ? v : nb::none();
}

// The vectors of one reply: Cohere's "embeddings" (else one "embedding"), Titan's one
// "embedding", Marengo's first "data" element's "embedding", each read by the shared
// vector rules. A reply without them is refused with the family's message, what was
// wrong being its cause.
nb::list vectors_of(nb::handle self, nb::handle reply, Family f, size_t item) {
  // Cohere's message speaks of the whole list, as one reply covers it. The others name the item's
  // zero-based position, the sole use of `item` here.
  std::string message = f == Family::Cohere ? "The Bedrock reply holds no embeddings for the texts."
                                            : "The Bedrock reply for item " + std::to_string(item) +
                                                  " holds no embedding.";
  return refusing(self, message, [&] {
    if (f == Family::Marengo) {
      nb::object data = get_or_none(reply, output_type::DATA);
      // A missing or mistyped "data" and an empty one are reported separately, the last argument
      // marking the empty list. Both checks must come before the first element is taken.
      if (!PyList_Check(data.ptr())) providers::raise_no_vectors(output_type::DATA, reply);
      if (PyList_GET_SIZE(data.ptr()) == 0) providers::raise_no_vectors(output_type::DATA, reply, true);
      providers::ReplyVectors read(output_type::DATA, output_type::EMBEDDING);
      read.add(nb::none(), get_or_none(read.item(PyList_GET_ITEM(data.ptr(), 0)), output_type::EMBEDDING));
      return read.take();
    }
    // Titan gets None here and skips the block. A Cohere reply whose "embeddings" is absent or
    // null falls through to the single "embedding" below.
    if (nb::object all = f == Family::Cohere ? get_or_none(reply, output_type::EMBEDDINGS) : nb::none();
        !all.is_none()) {
      if (!PyList_Check(all.ptr())) providers::raise_no_vectors(output_type::EMBEDDINGS, reply);
      providers::ReplyVectors read(output_type::EMBEDDINGS, "");
      read.reserve(static_cast<size_t>(PyList_GET_SIZE(all.ptr())));
      for (nb::handle v : all) read.add(nb::none(), v);
      return read.take();
    }
    nb::object vector = get_or_none(reply, output_type::EMBEDDING);
    // A Cohere reply with neither member is reported as lacking "embeddings", the list that was
    // expected. Titan's missing vector goes on as None, and the shared reader judges it.
    if (f == Family::Cohere && vector.is_none()) providers::raise_no_vectors(output_type::EMBEDDINGS, reply);
    providers::ReplyVectors read("", output_type::EMBEDDING);
    read.add(nb::none(), vector);
    return read.take();
  });
}

// --- the provider call --------------------------------------------------------------------

nb::dict envelope(nb::handle model, nb::handle body) {
  // The keys are the keyword names of `invoke_model`, since the same dict is unpacked into a call
  // when the client is not ours. `body` is JSON text that is already serialised.
  nb::dict fields;
  fields[text(key::MODEL_ID)] = model;
  fields[text(key::CONTENT_TYPE)] = text(input_type::APPLICATION_JSON);
  fields[text(key::ACCEPT)] = "*/*";
  fields["body"] = body;
  return fields;
}

// One InvokeModel request and the vectors of its reply. Our client's reply is parsed in
// C++; any other client's "body" is read through its awaitable `read()`.
Task<nb::object> one_body(nb::object self, nb::object client, nb::dict fields, size_t item, Family f) {
  // The arguments are taken by value because a coroutine's frame keeps its own copies, which hold
  // the Python objects alive across each suspension. Both branches end with a plain Python reply,
  // so `vectors_of` need not know which client answered.
  nb::object reply;
  if (providers::bedrock::is_runtime_client(client)) {
    auto doc = co_await providers::bedrock::invoke_model(client, fields);
    // Converted while `doc` is still in scope, so nothing read later depends on the parsed
    // document.
    reply = rt::json::to_python(providers::readable_root(*doc));
  } else {
    nb::object result = co_await await_py(call(client.attr("invoke_model"), nb::tuple(), fields));
    // Subscripting returns a new reference, which `nb::steal` takes over two lines below; a null
    // result means that a Python error is set.
    PyObject* body = PyObject_GetItem(result.ptr(), text(output_type::BODY).ptr());
    if (!body) throw nb::python_error();
    nb::object reading = nb::steal(body).attr("read")();
    nb::object data = co_await await_py(std::move(reading));
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // The pointer leads into the buffer of `data`, which must outlive the parse. Anything but a
    // bytes object raises TypeError here.
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw nb::python_error();
    reply = rt::json::loads(std::string_view(bytes, static_cast<size_t>(size)));
  }
  co_return vectors_of(self, reply, f, item);
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  Family f = family(self);
  // Built once and before a client is opened, so an item or a hyperparameter that cannot be
  // serialised fails without a connection.
  nb::list bodies = request_bodies(parsed_items(self, content, f), hyperparameters, f);
  nb::object model = nb::getattr(self, interned("model_name"));
  // A lambda coroutine reads its captures from the lambda object, not from its own frame. `send`
  // is a local of this suspended coroutine, so it lives until the awaited work is done.
  auto send = [self, bodies, model, f](nb::object client) -> Task<nb::object> {
    size_t count = static_cast<size_t>(PyList_GET_SIZE(bodies.ptr()));
    // A single body is awaited directly, without a Python coroutine around it. No bodies at all
    // take the path below and give an empty list.
    if (count == 1) co_return co_await one_body(self, client, envelope(model, bodies[0]), 0, f);
    static constinit rt::py::Once qualname{
        [] { return text("BedrockEMInvoker._invoke.<request>"); }};
    // Called with an index to start that request. It is an ordinary function, and `one_body`
    // copies its arguments, so a started request does not depend on the lambda.
    std::function<nb::object(size_t)> start = [self, client, bodies, model, f](size_t i) {
      nb::handle body = PyList_GET_ITEM(bodies.ptr(), static_cast<Py_ssize_t>(i));
      return rt::coro::to_python(one_body(self, client, envelope(model, body), i, f), qualname.get());
    };
    // With 40 bodies, at most 16 requests are open at a time and the others wait for a free place.
    nb::object results = co_await gather_bounded(count, kInFlight, std::move(start));
    nb::list vectors;
    // Each result is itself a list, normally of one vector. Three Titan texts give three such
    // lists, which are joined in body order so that vector i belongs to item i.
    for (nb::handle some : results)
      for (nb::handle vector : some) vectors.append(vector);
    co_return vectors;
  };
  co_return co_await lm_invoker::within(lm_invoker::bedrock::open_client(self), send);
}

}  // namespace

void define_bedrock_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with AWS Bedrock embedding models.");
  // The values are the very strings that `family` compares with, so a change to one must be made
  // in both places.
  nb::object model_type = rt::enums::make_str_enum(
      "ModelType", kModule, "Defines the type of the Bedrock embedding model.",
      {{"COHERE", "cohere"}, {"MARENGO", "marengo"}, {"TITAN", "titan"}});
  m.attr("ModelType") = model_type;
  nb::dict prefixes;
  prefixes["cohere.embed"] = model_type.attr("COHERE");
  prefixes["amazon.titan-embed"] = model_type.attr("TITAN");
  prefixes["us.twelvelabs.marengo"] = model_type.attr("MARENGO");
  m.attr("MODEL_TYPE_PREFIX_MAP") = prefixes;
  rt::py::module_types(m, {{"MODEL_TYPE_PREFIX_MAP", "dict[str, ModelType]"}});
  // This and the two constants that follow are copies for Python readers: the C++ code uses its
  // own values, so assigning to them changes nothing, unlike the prefix map above.
  m.attr("INFERENCE_PROFILE_PREFIX") = kProfilePrefix;
  m.attr("INFERENCE_PROFILE_SUBSTRING") = kProfileSubstring;
  m.attr("MAX_CONCURRENT_REQUESTS") = nb::int_(kInFlight);

  rt::py::ClassBuilder b = subclass(
      "BedrockEMInvoker", kModule,
      "An invoker of embedding models hosted on AWS Bedrock: Cohere (for example "
      "\"cohere.embed-english-v3\"), Amazon Titan and TwelveLabs Marengo, named directly or by an "
      "application inference profile ARN.\n\n"
      "Cohere embeds the whole list in one request; Titan and Marengo send one request per item, at "
      "most MAX_CONCURRENT_REQUESTS in flight. Marengo also embeds images. Credentials come from the "
      "arguments, else AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, else the AWS default chain, "
      "resolved at the first request.\n\n"
      "Attributes: model_id, model_provider, model_name, session (the Bedrock session), client_kwargs "
      "(the named arguments of each call's runtime client), default_hyperparameters, retry_config, "
      "truncation_config, vector_fuser, content_policy.");
  b.attr("_supported_attachments", lm_invoker::attachment_types({"IMAGE"}));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("access_key_id"),
           none("secret_access_key"), nb::arg("region_name") = "us-east-1", none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"),
           none("vector_fuser"), none("client_config"), none("content_policy"),
           "Builds the invoker for the Bedrock model (or inference profile) `model_name` in `region_name`; "
           "`model_kwargs` are further arguments of the runtime client (`endpoint_url`, `config`, ...).");
  b.method("_get_model_type", &get_model_type, nb::arg("self"), nb::arg("model_name"),
           nb::arg("access_key_id").none(), nb::arg("secret_access_key").none(), nb::arg("region_name"),
           none("timeout"), "The ModelType of the model, after resolving an application inference profile.");
  // Static, so the call through `self` passes the model name first and no instance. It can run
  // during construction, before the base class is set up.
  b.staticmethod("_get_inference_profile_model", &get_inference_profile_model, nb::arg("model_name"),
                 nb::arg("access_key_id").none(), nb::arg("secret_access_key").none(), nb::arg("region_name"),
                 none("timeout"),
                 "The name of the model the inference profile serves (a blocking control-plane request, "
                 "bounded by `timeout` seconds when given).");
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"));
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content"));
  b.method("_parse_text", &parse_text, nb::arg("self"), nb::arg("content"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "InvokeModel requests on a runtime client opened for the attempt; the vectors in input order.");
  annotate_members(b, {{"access_key_id", "str | None"},
                       {"secret_access_key", "str | None"},
                       {"region_name", "str"}});
  m.attr("BedrockEMInvoker") = b.build();
  rt::py::set_all(m, {"BedrockEMInvoker", "ModelType", "MODEL_TYPE_PREFIX_MAP", "INFERENCE_PROFILE_PREFIX",
                      "INFERENCE_PROFILE_SUBSTRING", "MAX_CONCURRENT_REQUESTS"});
}

}  // namespace inference::em_invoker::bedrock
