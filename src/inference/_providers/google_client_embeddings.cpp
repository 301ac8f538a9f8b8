// `client.aio.models.embed_content(model=, contents=, config=)` of the Google Gen AI
// client. Each element of `contents` is one content (a nested list is one content of
// several parts) and gets one vector, for every model: the Gemini API's
// :batchEmbedContents; on Vertex AI, :embedContent per content for Gemini models and
// :predict for the text-embedding models. The reply reads as google-genai's
// EmbedContentResponse: `embeddings[i].values`.
#include <string>

#include "inference/_providers/google_client.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::providers::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

bool is_record(nb::handle v, const char* name) { return nb::isinstance(v, record_class(name)); }

// The parts of one element of `contents`.
nb::list parts_of(nb::handle item) {
  nb::list parts;
  // A string becomes a text part, so "hi" is added as {"text": "hi"}; any other value is added as
  // it stands and is read later by the caller of parts_of.
  auto add = [&](nb::handle p) {
    if (PyUnicode_Check(p.ptr())) {
      nb::dict text;
      text["text"] = p;
      parts.append(text);
    } else {
      parts.append(p);
    }
  };
  // One level of nesting is opened: "a" gives one part and ["a", "b"] gives two. A list inside
  // that list is not opened further but added as a part.
  if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()))
    for (nb::handle p : item) add(p);
  else
    add(item);
  return parts;
}

// A Content record goes out with its own parts and role. Any other item is wrapped as the parts of
// one content with the role "user".
std::string content_json(nb::handle item) {
  if (is_record(item, "Content")) return record_json("Content", item);
  nb::dict content;
  content["parts"] = parts_of(item);
  content["role"] = "user";
  return record_json("Content", content);
}

// Decides how many vectors come back, one per element of the list returned. A tuple is not spread
// here: ["a", "b"] is two contents, while ("a", "b") becomes one element that parts_of then opens
// into two parts.
nb::list contents_list(nb::handle contents) {
  if (PyList_Check(contents.ptr())) return nb::borrow<nb::list>(contents);
  nb::list one;
  one.append(contents);
  return one;
}

// The configuration's fields, camelCase, without braces ("" when it has none).
std::string config_members(nb::handle config) {
  if (config.is_none()) return "";
  std::string json = record_json("EmbedContentConfig", config);
  // An empty record serializes to "{}", whose size is 2, and gives "". Otherwise the outer braces
  // are cut, so {"title":"t"} gives "title":"t", and the caller puts the comma before it.
  return json.size() > 2 ? json.substr(1, json.size() - 2) : "";
}

// Gives the name as the request bodies carry it: "m" becomes "models/m", while "models/m" and
// "tunedModels/m" stay as they are.
std::string model_name(nb::handle model) {
  std::string m = rt::py::text_argument(model, "model");
  return m.rfind("models/", 0) == 0 || m.rfind("tunedModels/", 0) == 0 ? m : "models/" + m;
}

// {"embeddings": [...]} from the replies' vectors: `take(reply)` appends each reply's
// embedding objects to the writer.
nb::object embeddings_reply(const std::string& json) {
  // The root is a view into the parsed document, so reply gets the shared pointer along with it.
  auto doc = rt::json::parse(json);
  return reply(doc, doc->root());
}

// Sends all contents in one request. Each entry repeats the model and the configuration beside its
// content, and the entries keep the order of `contents`.
Task<nb::object> gemini(nb::object client, nb::object model, nb::list contents, std::string config) {
  std::string body = "{\"requests\":[";
  // Quoted as JSON once, outside the loop, because the same text goes into each entry.
  std::string name = rt::json::dumps(nb::str(model_name(model).c_str()));
  for (size_t i = 0; i < nb::len(contents); ++i) {
    if (i) body += ',';
    body += "{\"model\":" + name + ",\"content\":" + content_json(contents[i]);
    if (!config.empty()) body += "," + config;
    body += '}';
  }
  body += "]}";
  co_return co_await model_call(std::move(client), "batchEmbedContents", model, std::move(body));
}

// Makes one call per content and awaits each before the next, so the vectors come out in the order
// of `contents`. An error in one call ends the whole operation, and vectors already received are
// not returned.
Task<nb::object> vertex_gemini(nb::object client, nb::object model, nb::list contents, std::string config) {
  std::string out = "{\"embeddings\":[";
  for (size_t i = 0; i < nb::len(contents); ++i) {
    std::string body = "{\"content\":" + content_json(contents[i]);
    if (!config.empty()) body += "," + config;
    body += '}';
    nb::object one = co_await model_call(client, "embedContent", model, std::move(body));
    nb::object embedding = nb::getattr(one, "embedding", nb::none());
    if (i) out += ',';
    // A reply without an embedding is written as null, so it keeps its place and embeddings[i]
    // still belongs to contents[i].
    out += embedding.is_none() ? "null" : rt::json::dumps(embedding.attr("model_dump")());
  }
  out += "]}";
  co_return embeddings_reply(out);
}

// The text-embedding models take texts only, as instances.
Task<nb::object> vertex_predict(nb::object client, nb::object model, nb::list contents, nb::object config) {
  // The task type and title are repeated in each instance, while the output size and truncation go
  // once into `parameters`.
  nb::object task_type = nb::none(), title = nb::none();
  nb::dict parameters;
  if (!config.is_none()) {
    nb::object cfg = as_record("EmbedContentConfig", config);
    task_type = cfg.attr("task_type");
    title = cfg.attr("title");
    if (nb::object d = cfg.attr("output_dimensionality"); !d.is_none()) parameters["outputDimensionality"] = d;
    if (nb::object t = cfg.attr("auto_truncate"); !t.is_none()) parameters["autoTruncate"] = t;
  }
  nb::list instances;
  for (nb::handle item : contents) {
    std::string text;
    // The texts of one content are joined without a separator, so ["ab", "cd"] is embedded as
    // "abcd".
    for (nb::handle part : parts_of(item)) {
      // parts_of gives mappings for strings and may pass records through, so both forms are read;
      // a part without text gives None and is refused below.
      nb::object t = PyDict_Check(part.ptr()) ? nb::borrow(part).attr("get")("text") : nb::getattr(part, "text", nb::none());
      if (!PyUnicode_Check(t.ptr()))
        rt::py::raise_value_error("The model " + rt::py::repr(model) + " embeds texts only; a content holds a part that is not text.");
      text += nb::cast<std::string>(t);
    }
    nb::dict instance;
    instance["content"] = nb::str(text.c_str());
    if (!task_type.is_none()) instance["task_type"] = nb::str(task_type);
    if (!title.is_none()) instance["title"] = title;
    instances.append(instance);
  }
  nb::dict body;
  body["instances"] = instances;
  if (nb::len(parameters)) body["parameters"] = parameters;
  nb::object predicted = co_await model_call(std::move(client), "predict", model, rt::json::dumps(body, {",", ":", false}));
  std::string out = "{\"embeddings\":[";
  bool first = true;
  // A reply without `predictions` gives an empty list of embeddings.
  for (nb::handle prediction : nb::list(nb::getattr(predicted, "predictions", nb::list()))) {
    if (!first) out += ',';
    first = false;
    nb::object embedding = nb::getattr(prediction, "embeddings", nb::none());
    out += embedding.is_none() ? "null" : rt::json::dumps(embedding.attr("model_dump")());
  }
  out += "]}";
  co_return embeddings_reply(out);
}

}  // namespace

// Contents and, on the two Gemini routes, the configuration are turned to their request form here,
// so a bad configuration field raises at the call itself. vertex_predict validates its
// configuration inside the coroutine.
nb::object embed_content(nb::handle models, nb::object model, nb::object contents, nb::object config) {
  nb::object client = models_client(models);
  nb::list items = contents_list(contents);
  if (!is_vertex(client))
    return rt::coro::to_python(gemini(client, model, items, config_members(config)), "AsyncModels.embed_content");
  std::string name = rt::py::text_argument(model, "model");
  // The test looks anywhere in the name, so a full resource path ending in a Gemini model name is
  // routed like the bare name.
  if (name.find("gemini") != std::string::npos)
    return rt::coro::to_python(vertex_gemini(client, model, items, config_members(config)),
                               "AsyncModels.embed_content");
  return rt::coro::to_python(vertex_predict(client, model, items, config), "AsyncModels.embed_content");
}

}  // namespace inference::providers::google
