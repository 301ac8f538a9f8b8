// GoogleLMInvoker's request formatting: the built-in configuration with its one combined
// tool record, schema answers and thinking, and messages as role-tagged contents of parts
// (part of ravu_inference.lm_invoker.google_lm_invoker).
#include "inference/_providers/google_client.h"
#include "inference/lm_invoker/google/google_lm_invoker.h"
#include "inference/lm_invoker/google/schema/google.h"
#include "inference/lm_invoker/provider_call.h"

namespace inference::lm_invoker::google {
namespace {

namespace gc = providers::google;

nb::object type_of(const char* name) { return nb::borrow(gc::record_class(name)); }

// Looks `ctor` up on the `Part` class by name and passes `kwargs` as keyword arguments, so the
// dict's keys must match that constructor's parameter names.
nb::object part_from(const char* ctor, nb::dict kwargs) {
  return call_with(type_of("Part").attr(ctor), kwargs);
}

// Builds the part from its records instead of through `part_from`, so that the MIME type can be
// left out: a None or empty `mime` adds no `mime_type` key at all.
nb::object file_data_part(nb::handle uri, nb::handle mime) {
  nb::dict fd;
  fd["file_uri"] = uri;
  if (!mime.is_none() && truthy(mime)) fd["mime_type"] = mime;
  nb::dict part;
  part["file_data"] = call_with(type_of("FileData"), fd);
  return call_with(type_of("Part"), part);
}

}  // namespace

nb::object call_with(nb::handle f, nb::handle kwargs) { return call_kwargs(f, kwargs); }

nb::object config_record(nb::handle config) { return gc::as_record("GenerateContentConfig", config); }

// --- configuration ---------------------------------------------------------------------------

void validate_config(nb::handle self) {
  // A response schema excludes function tools and native tools alike, so either list being
  // non-empty is enough to raise.
  nb::object native = get(self, "native_tools");
  nb::object schema = get(self, "response_schema");
  if (!schema.is_none() && (truthy(get(self, "tools")) || truthy(native)))
    rt::py::raise_value_error("The `response_schema` parameter is not compatible with `tools`.");
  // The lookup sits in a lambda and runs on first use, so loading the library needs no Python
  // import.
  static constinit rt::py::Once google{
      [] { return nb::object(lookup("ravu_inference.schema.ModelProvider").attr("GOOGLE")); }};
  // A data store tool without a `data_stores` entry passes here; `format_native_tool` then sends
  // an empty list of store names for it.
  for (nb::handle tool : native) {
    if (!equal(tool.attr("type"), native_type("DATA_STORE"))) continue;
    nb::object stores = value_of(tool.attr("kwargs"), key::DATA_STORES);
    if (stores.is_none()) continue;
    for (nb::handle store : stores)
      if (!equal(store.attr("provider"), google.get()))
        rt::py::raise_value_error("`GoogleLMInvoker` only supports data stores with provider type `google`.");
  }
  // The model's name is the only sign of image support used here: it must contain "-image"
  // somewhere, not necessarily at the end.
  if (has_type(native, native_type("IMAGE_GENERATION")) && !substring(get(self, "model_name"), "-image"))
    rt::py::raise_value_error("The model " + rt::py::repr(get(self, "model_name")) +
                              " does not support image generation.");
}

// Deprecated settings are handled and the configuration validated before any field is read, so
// what follows works on the state those two steps leave behind. The results are stored on `self`
// only at the end; an exception on the way leaves both attributes as they were.
void build_config(nb::handle self) {
  get(self, "_handle_deprecated_features")();
  get(self, "_validate_config")();
  nb::dict config;
  // Function declarations and native tools gather in this one dict and become a single `Tool`
  // record. Native tools of the same type share a key, so of two data store tools the later one's
  // `file_search` replaces the earlier one's.
  nb::dict fields;
  nb::object tools = get(self, "tools");
  if (truthy(tools)) {
    nb::list declarations;
    nb::object format_tool = get(self, "_format_tool");
    for (nb::handle tool : tools) declarations.append(format_tool(tool));
    fields[text(key::FUNCTION_DECLARATIONS)] = declarations;
  }
  nb::object format_native = get(self, "_format_native_tool");
  for (nb::handle tool : get(self, "native_tools")) fields.update(format_native(tool));
  // With no tools the `tools` key stays out of the configuration, rather than being sent as an
  // empty record.
  if (nb::len(fields)) {
    nb::list record;
    record.append(call_with(type_of("Tool"), fields));
    config[text(key::TOOLS)] = record;
  }
  nb::object schema = get(self, "response_schema");
  if (!schema.is_none()) config.update(get(self, "_format_response_schema")(schema));
  nb::object thinking = get(self, "thinking");
  if (truthy(thinking.attr("enabled"))) {
    // The order decides who wins: the caller's kwargs go in first, then the effort overrides a
    // thinking level among them, and thoughts are requested whatever the kwargs say.
    // `process_thinking` relies on those thought parts to fill the output.
    nb::dict options;
    nb::object kwargs = thinking.attr("kwargs");
    if (!kwargs.is_none()) options.update(kwargs);
    nb::object effort = thinking.attr("effort");
    if (!effort.is_none()) options[text(key::THINKING_LEVEL)] = effort;
    options[text(key::INCLUDE_THOUGHTS)] = true;
    config[text(key::THINKING_CONFIG)] = call_with(type_of("ThinkingConfig"), options);
  }
  self.attr("_builtin_config") = config;
  // `process_attachment` reads this flag and ignores inline images while it is false.
  self.attr("_image_generation") = get(self, "_has_native_tool")(native_type("IMAGE_GENERATION"));
}

nb::object format_tool(nb::handle, nb::handle tool) {
  nb::dict f;
  f["name"] = tool.attr("name");
  f["description"] = tool.attr("description");
  f["parameters_json_schema"] = tool.attr("input_schema");
  return call_with(type_of("FunctionDeclaration"), f);
}

// Returns one entry, keyed by the field of `Tool` it fills, for `build_config` to merge. A type
// not handled here gives an empty dict, so merging it changes nothing.
nb::dict format_native_tool(nb::handle, nb::handle tool) {
  nb::object type = tool.attr("type");
  nb::object kwargs = tool.attr("kwargs");
  nb::dict out;
  nb::dict options;
  if (!kwargs.is_none()) options.update(kwargs);
  if (equal(type, native_type("CODE_INTERPRETER"))) {
    out[text(key::CODE_EXECUTION)] = call_with(type_of("ToolCodeExecution"), options);
  } else if (equal(type, native_type("WEB_SEARCH"))) {
    out[text(key::GOOGLE_SEARCH)] = call_with(type_of("GoogleSearch"), options);
  } else if (equal(type, native_type("DATA_STORE"))) {
    nb::list names;
    nb::object stores = value_of(kwargs, key::DATA_STORES);
    if (!stores.is_none())
      for (nb::handle store : stores) names.append(store.attr("id"));
    nb::dict f;
    f["file_search_store_names"] = names;
    nb::object extra = value_of(kwargs, key::EXTRA_PARAMS);
    // Extra parameters are applied last and can therefore replace the store names collected above.
    if (!extra.is_none()) f.update(extra);
    out[text(key::FILE_SEARCH)] = call_with(type_of("FileSearch"), f);
  }
  return out;
}

// A Python class is asked for its JSON schema through `model_json_schema`; anything else, such as
// a ready schema dict, is passed on unchanged. The MIME type goes with it so that the answer comes
// back as JSON text, which `process_text` parses.
nb::dict format_response_schema(nb::handle, nb::handle schema) {
  nb::dict out;
  out[text(key::RESPONSE_SCHEMA)] =
      PyType_Check(schema.ptr()) ? nb::object(schema.attr("model_json_schema")()) : nb::borrow(schema);
  out[text(key::RESPONSE_MIME_TYPE)] = text(input_type::APPLICATION_JSON);
  return out;
}

// --- messages --------------------------------------------------------------------------------

nb::tuple handle_system_message(nb::handle self, nb::handle messages) {
  return system_text_config(self, messages, key::SYSTEM_INSTRUCTION);
}


nb::object parse_text(nb::handle content, nb::kwargs) {
  nb::dict f;
  f["text"] = content;
  return part_from("from_text", f);
}


nb::object parse_attachment(nb::handle self, nb::handle attachment) {
  static constinit rt::py::Once uploaded{
      [] { return lookup("ravu_inference.schema.UploadedAttachment"); }};
  static constinit rt::py::Once youtube{
      [] { return lookup("ravu_inference.lm_invoker.google_lm_invoker.URLPattern.YOUTUBE"); }};
  // The cases are tried in order: a YouTube URL goes by reference, then an uploaded file by its
  // URL, and whatever remains is sent inline as bytes. `fullmatch` requires the whole URL to fit
  // the pattern, so a link merely containing a YouTube address does not count.
  nb::object url = attachment.attr("url");
  nb::object mime = attachment.attr("mime_type");
  if (!url.is_none() && truthy(url) && !youtube.attr("fullmatch")(url).is_none()) {
    // A differing MIME type is only logged; the part carries `video/mp4` either way.
    if (!equal(mime, text("video/mp4")))
      get(self, "_logger").attr("debug")(text("YouTube URL attachment has mime_type '" + rt::py::str(mime) +
                                              "' but 'video/mp4' is required; using the default."));
    return file_data_part(url, text("video/mp4"));
  }
  if (PyObject_IsInstance(attachment.ptr(), uploaded.ptr()) == 1) return file_data_part(url, mime);
  nb::dict f;
  f["data"] = attachment.attr("data");
  f["mime_type"] = mime;
  return part_from("from_bytes", f);
}

nb::object parse_url_attachment(nb::handle, nb::handle attachment) {
  nb::dict f;
  f["file_uri"] = attachment.attr("url");
  f["mime_type"] = attachment.attr("mime_type");
  return part_from("from_uri", f);
}

// When the service gave no id, `add_tool_call` in the reply parser stored the name as the id. An
// id equal to the name is therefore not sent back as if the service had issued it.
nb::object parse_tool_call(nb::handle call) {
  nb::dict f;
  f["name"] = call.attr("name");
  f["args"] = call.attr("args");
  nb::object part = part_from("from_function_call", f);
  nb::object data = call.attr("data");
  nb::object id = call.attr("id");
  // A call id of the service's own travels back with the call.
  if (!id.is_none() && truthy(id) && !equal(id, call.attr("name")))
    part.attr("function_call").attr("id") = id;
  // The signature received with the call is returned on the same part, next to the call it belongs
  // to.
  if (!data.is_none()) part.attr("thought_signature") = data;
  return part;
}

// The result knows only its call's id, so that id serves as the function name at first. This is
// right when the id is the name; otherwise `format_messages` corrects it.
nb::object parse_tool_result(nb::handle result) {
  nb::dict response;
  response[text(key::CONTENT)] = result.attr("output");
  nb::dict f;
  f["name"] = result.attr("id");
  f["response"] = response;
  return part_from("from_function_response", f);
}

// The thought goes back as ordinary text, without a mark that sets it apart from an answer.
nb::object parse_thinking(nb::handle, nb::handle thinking) {
  nb::dict f;
  f["text"] = thinking.attr("thinking");
  return part_from("from_text", f);
}

nb::list format_messages(nb::handle self, nb::handle messages) {
  static constinit rt::py::Once user{
      [] { return nb::object(lookup("ravu_inference.schema.MessageRole").attr("USER")); }};
  static constinit rt::py::Once tool_call{[] { return lookup("ravu_inference.schema.ToolCall"); }};
  static constinit rt::py::Once tool_result{
      [] { return lookup("ravu_inference.schema.ToolResult"); }};
  nb::object parse = get(self, "_parse_content");
  // Names of calls by id, for results whose call id is the service's own.
  nb::dict call_names;
  // This pass covers the whole conversation before any part is built, because a result usually
  // sits in a later message than its call. If an id occurs twice, the last call's name is kept.
  for (nb::handle m : messages)
    for (nb::handle c : m.attr("contents"))
      if (PyObject_IsInstance(c.ptr(), tool_call.ptr()) == 1) call_names[c.attr("id")] = c.attr("name");
  nb::list out;
  nb::object content_cls = type_of("Content");
  for (nb::handle m : messages) {
    nb::list parts;
    for (nb::handle c : m.attr("contents")) {
      nb::object part = parse(c);
      if (PyObject_IsInstance(c.ptr(), tool_result.ptr()) == 1) {
        // A call with id "c1" and name "search" first yields a result part named "c1"; here the
        // name becomes "search" and "c1" moves to `id`. A result whose call is not in the messages
        // gets None from the lookup and keeps its id as name.
        nb::object name = call_names.attr("get")(c.attr("id"));
        if (!name.is_none() && !equal(name, c.attr("id"))) {
          nb::object response = part.attr("function_response");
          response.attr("name") = name;
          response.attr("id") = c.attr("id");
        }
      }
      parts.append(part);
    }
    nb::dict f;
    // Only two roles are sent: any role other than `USER` becomes the model's.
    f["role"] = text(equal(m.attr("role"), user.get()) ? input_type::USER : input_type::MODEL);
    f["parts"] = parts;
    out.append(call_with(content_cls, f));
  }
  return out;
}

}  // namespace inference::lm_invoker::google
