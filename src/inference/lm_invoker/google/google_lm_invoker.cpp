// ravu_inference.lm_invoker.google_lm_invoker: GoogleLMInvoker, conversations sent to the
// Gemini API (API key) or Vertex AI (service account) through our Google Gen AI client:
// one combined tool record, schema answers, thinking with thought signatures, image
// generation, grounding citations, streamed block events, token counts and the
// automatic upload of large inline attachments.
#include <exception>
#include <string>
#include <vector>

#include "inference/_providers/event_stream.h"
#include "inference/_providers/google_client.h"
#include "inference/client_management/support.h"
#include "inference/lm_invoker/emit.h"
#include "inference/lm_invoker/google/google_lm_invoker.h"
#include "inference/lm_invoker/google/schema/google.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/random_id.h"
#include "rt/coro/gather.h"
#include "rt/coro/lock.h"
#include "rt/coro/task.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::google {
namespace {

using client_management::interned;
using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;
namespace gc = providers::google;

constexpr const char* kModule = "ravu_inference.lm_invoker.google_lm_invoker";
constexpr const char* kDataStoresWarning =
    "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be "
    "removed in v0.7. Please pass the `NativeTool.data_store()` to the `tools` parameter instead.";
constexpr const char* kImageWarning =
    "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter "
    "to enable image generation.";
constexpr const char* kCountWarning =
    "Due to limitations in the Google GenAI SDK (https://github.com/googleapis/python-genai/issues/"
    "423, the token count takes the contents only), input token counting for system instructions, "
    "response schemas, tools, native tools, and data stores is currently not supported. The reported "
    "token count may be lower than the actual token usage when these features are enabled.";
constexpr const char* kClientSlot = "_genai_client";

rt::py::Immortal g_class;

nb::object lookup(const char* dotted) { return rt::py::lookup(dotted); }
nb::object get(nb::handle obj, const char* name) { return nb::getattr(obj, interned(name)); }
nb::object type_of(const char* name) { return nb::borrow(gc::record_class(name)); }

bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object native_type(const char* member) { return native_tool_type(member); }
bool has_type(nb::handle tools, nb::handle type) { return has_tool_type(tools, type); }

nb::object value_of(nb::handle mapping, std::string_view name) {
  if (mapping.is_none()) return nb::none();
  return nb::borrow(mapping).attr("get")(text(name));
}

nb::object call_with(nb::handle f, nb::handle kwargs) { return call_kwargs(f, kwargs); }

bool substring(nb::handle name, const char* what) {
  return rt::py::str(name).find(what) != std::string::npos;
}

// --- construction ----------------------------------------------------------------------------

nb::object build_thinking_config(nb::handle self, nb::handle model_name, nb::handle thinking) {
  static constinit rt::py::Once config{
      [] { return lookup("ravu_inference.schema.ThinkingConfig"); }};
  bool requires_thinking = substring(model_name, "-pro");
  nb::object result = thinking.is_none()
                          ? config(nb::arg("enabled") = requires_thinking)
                          : get(self, "_normalize_thinking_config")(thinking);
  if (requires_thinking && !truthy(result.attr("enabled")))
    rt::py::raise_value_error("`thinking` must be enabled for " + rt::py::repr(model_name) + ".");
  return result;
}

bool is_vertex(nb::handle self) {
  nb::object params = nb::getattr(self, "client_params", nb::none());
  if (params.is_none()) return false;
  nb::object v = value_of(params, key::VERTEXAI);
  return !v.is_none() && truthy(v);
}

nb::object resolve_auto_upload(nb::handle self, nb::handle auto_upload) {
  static constinit rt::py::Once config{
      [] { return lookup("ravu_inference.schema.AutoUploadConfig"); }};
  bool vertex = is_vertex(self);
  nb::object resolved;
  if (auto_upload.is_none()) resolved = config(nb::arg("enabled") = !vertex);
  else if (PyBool_Check(auto_upload.ptr())) resolved = config(nb::arg("enabled") = auto_upload);
  else if (is_mapping(auto_upload)) resolved = config.attr("model_validate")(auto_upload);
  else if (PyObject_IsInstance(auto_upload.ptr(), config.ptr()) == 1) resolved = nb::borrow(auto_upload);
  else
    rt::py::raise_type_error("`auto_upload` must be a bool, AutoUploadConfig, or dict[str, Any], not " +
                             rt::py::quoted(Py_TYPE(auto_upload.ptr())->tp_name) + ".");
  if (vertex && truthy(resolved.attr("enabled")))
    rt::py::raise_value_error("`auto_upload` is not supported with Google Vertex AI authentication.");
  return resolved;
}

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object credentials_path,
          nb::object credentials_info, nb::object project_id, nb::object location,
          nb::object model_kwargs, nb::object default_hyperparameters, nb::object tools,
          nb::object response_schema, nb::object output_analytics, nb::object retry_config,
          nb::object thinking, nb::object data_stores, nb::object auto_upload,
          nb::object input_transformers, nb::object output_transformers,
          nb::object input_transformer, nb::object output_transformer, nb::object client_config,
          nb::object content_policy) {
  static constinit rt::py::Once ms{
      [] { return lookup("ravu_inference.constants.SECONDS_TO_MILLISECONDS"); }};
  static constinit rt::py::Once auth{
      [] { return lookup("ravu_inference.utils.google.build_google_auth_params"); }};
  nb::object thinking_config = get(self, "_build_thinking_config")(model_name, thinking);
  self.attr("image_generation") = nb::bool_(substring(model_name, "-image"));
  self.attr("data_stores") = data_stores.is_none() || !truthy(data_stores) ? nb::object(nb::list()) : data_stores;
  rt::py::super(g_class.get(), self)
      .attr("__init__")(nb::arg("model_id") = provider_model_id("GOOGLE", model_name),
                        nb::arg("default_hyperparameters") = default_hyperparameters,
                        nb::arg("tools") = tools, nb::arg("response_schema") = response_schema,
                        nb::arg("output_analytics") = output_analytics,
                        nb::arg("retry_config") = retry_config,
                        nb::arg("input_transformers") = input_transformers,
                        nb::arg("output_transformers") = output_transformers,
                        nb::arg("input_transformer") = input_transformer,
                        nb::arg("output_transformer") = output_transformer,
                        nb::arg("thinking") = thinking_config, nb::arg("client_config") = client_config,
                        nb::arg("content_policy") = content_policy);
  // A copy: the caller's mapping is never changed.
  nb::dict params;
  if (!model_kwargs.is_none() && truthy(model_kwargs)) {
    if (!is_mapping(model_kwargs))
      rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                               rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
    params.update(model_kwargs);
  }
  nb::object timeout = get(self, "retry_config").attr("timeout");
  nb::dict http_options;
  http_options[text(key::TIMEOUT)] =
      !timeout.is_none() && truthy(timeout) ? nb::object(timeout * ms.get()) : nb::none();
  params[text(key::HTTP_OPTIONS)] = http_options;
  self.attr("client_params") = params;
  nb::object auth_params = auth(api_key, credentials_path, credentials_info, project_id, location);
  params.update(auth_params);
  self.attr("auto_upload") = get(self, "_resolve_auto_upload")(auto_upload);
}

nb::object client_property(nb::handle self) {
  nb::object dict = self.attr("__dict__");
  nb::object client = dict.attr("get")(kClientSlot);
  if (!client.is_none()) return client;
  static constinit rt::py::Once cls{
      [] { return lookup("ravu_inference._providers.google_genai_client.Client"); }};
  client = call_with(cls.get(), get(self, "client_params"));
  nb::object aio = client.attr("aio");  // the client's construction error, if any, surfaces here
  dict[kClientSlot] = client;
  return client;
}

Task<nb::object> release_resources(nb::object self) {
  nb::object dict = self.attr("__dict__");
  nb::object client = dict.attr("pop")(kClientSlot, nb::none());
  if (!client.is_none()) co_await await_py(client.attr("aio").attr("aclose")());
  nb::object base = rt::py::super(g_class.get(), self).attr("release_resources")();
  co_await await_py(std::move(base));
  co_return nb::none();
}

nb::object otel_provider_name(nb::handle self) {
  static constinit rt::py::Once names{[] { return lookup("ravu_inference.schema.OTelProvider"); }};
  return names.attr(is_vertex(self) ? "GOOGLE_VERTEXAI" : "GOOGLE_GENAI");
}

void handle_deprecated_features(nb::handle self) {
  static constinit rt::py::Once native_tool{
      [] { return lookup("ravu_inference.schema.NativeTool"); }};
  nb::object native = get(self, "native_tools");
  if (truthy(get(self, "image_generation")) && !has_type(native, native_type("IMAGE_GENERATION"))) {
    get(self, "_logger").attr("warning")(kImageWarning);
    native.attr("append")(native_tool.attr("image_generation")());
  }
  nb::object stores = get(self, "data_stores");
  if (!stores.is_none() && truthy(stores)) {
    get(self, "_logger").attr("warning")(kDataStoresWarning);
    if (!has_type(native, native_type("DATA_STORE"))) native.attr("append")(native_tool.attr("data_store")(stores));
  }
}

// --- configuration ---------------------------------------------------------------------------

void validate_config(nb::handle self) {
  nb::object native = get(self, "native_tools");
  nb::object schema = get(self, "response_schema");
  if (!schema.is_none() && (truthy(get(self, "tools")) || truthy(native)))
    rt::py::raise_value_error("The `response_schema` parameter is not compatible with `tools`.");
  static constinit rt::py::Once google{
      [] { return nb::object(lookup("ravu_inference.schema.ModelProvider").attr("GOOGLE")); }};
  for (nb::handle tool : native) {
    if (!equal(tool.attr("type"), native_type("DATA_STORE"))) continue;
    nb::object stores = value_of(tool.attr("kwargs"), key::DATA_STORES);
    if (stores.is_none()) continue;
    for (nb::handle store : stores)
      if (!equal(store.attr("provider"), google.get()))
        rt::py::raise_value_error("`GoogleLMInvoker` only supports data stores with provider type `google`.");
  }
  if (has_type(native, native_type("IMAGE_GENERATION")) && !substring(get(self, "model_name"), "-image"))
    rt::py::raise_value_error("The model " + rt::py::repr(get(self, "model_name")) +
                              " does not support image generation.");
}

void build_config(nb::handle self) {
  get(self, "_handle_deprecated_features")();
  get(self, "_validate_config")();
  nb::dict config;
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
  if (nb::len(fields)) {
    nb::list record;
    record.append(call_with(type_of("Tool"), fields));
    config[text(key::TOOLS)] = record;
  }
  nb::object schema = get(self, "response_schema");
  if (!schema.is_none()) config.update(get(self, "_format_response_schema")(schema));
  nb::object thinking = get(self, "thinking");
  if (truthy(thinking.attr("enabled"))) {
    nb::dict options;
    nb::object kwargs = thinking.attr("kwargs");
    if (!kwargs.is_none()) options.update(kwargs);
    nb::object effort = thinking.attr("effort");
    if (!effort.is_none()) options[text(key::THINKING_LEVEL)] = effort;
    options[text(key::INCLUDE_THOUGHTS)] = true;
    config[text(key::THINKING_CONFIG)] = call_with(type_of("ThinkingConfig"), options);
  }
  self.attr("_builtin_config") = config;
  self.attr("_image_generation") = get(self, "_has_native_tool")(native_type("IMAGE_GENERATION"));
}

nb::object format_tool(nb::handle, nb::handle tool) {
  nb::dict f;
  f["name"] = tool.attr("name");
  f["description"] = tool.attr("description");
  f["parameters_json_schema"] = tool.attr("input_schema");
  return call_with(type_of("FunctionDeclaration"), f);
}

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
    if (!extra.is_none()) f.update(extra);
    out[text(key::FILE_SEARCH)] = call_with(type_of("FileSearch"), f);
  }
  return out;
}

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

nb::object part_from(const char* ctor, nb::dict kwargs) {
  return call_with(type_of("Part").attr(ctor), kwargs);
}

nb::object parse_text(nb::handle content, nb::kwargs) {
  nb::dict f;
  f["text"] = content;
  return part_from("from_text", f);
}

nb::object file_data_part(nb::handle uri, nb::handle mime) {
  nb::dict fd;
  fd["file_uri"] = uri;
  if (!mime.is_none() && truthy(mime)) fd["mime_type"] = mime;
  nb::dict part;
  part["file_data"] = call_with(type_of("FileData"), fd);
  return call_with(type_of("Part"), part);
}

nb::object parse_attachment(nb::handle self, nb::handle attachment) {
  static constinit rt::py::Once uploaded{
      [] { return lookup("ravu_inference.schema.UploadedAttachment"); }};
  static constinit rt::py::Once youtube{
      [] { return lookup("ravu_inference.lm_invoker.google_lm_invoker.URLPattern.YOUTUBE"); }};
  nb::object url = attachment.attr("url");
  nb::object mime = attachment.attr("mime_type");
  if (!url.is_none() && truthy(url) && !youtube.attr("fullmatch")(url).is_none()) {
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
  if (!data.is_none()) part.attr("thought_signature") = data;
  return part;
}

nb::object parse_tool_result(nb::handle result) {
  nb::dict response;
  response[text(key::CONTENT)] = result.attr("output");
  nb::dict f;
  f["name"] = result.attr("id");
  f["response"] = response;
  return part_from("from_function_response", f);
}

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
    f["role"] = text(equal(m.attr("role"), user.get()) ? input_type::USER : input_type::MODEL);
    f["parts"] = parts;
    out.append(call_with(content_cls, f));
  }
  return out;
}

// --- automatic upload --------------------------------------------------------------------------

// The uploads of the running `invoke`: {"uploads": {id(attachment): (attachment,
// uploaded)}, "created": [uploaded, ...]}; False while input tokens are counted; None
// outside both (each preparation then uploads what it needs).
rt::py::Immortal g_upload_scope;

nb::object upload_scope() {
  PyObject* v = nullptr;
  if (PyContextVar_Get(g_upload_scope.ptr(), nullptr, &v) < 0) throw nb::python_error();
  return nb::steal(v);
}

nb::list get_upload_items(nb::handle self, nb::handle messages) {
  static constinit rt::py::Once attachment{
      [] { return lookup("ravu_inference.schema.Attachment"); }};
  static constinit rt::py::Once get_size{[] { return lookup("ravu_inference.utils.get_size"); }};
  static constinit rt::py::Once mb{
      [] { return nb::object(lookup("ravu_inference.utils.SizeUnit").attr("MB")); }};
  nb::list items;
  if (!truthy(get(self, "auto_upload").attr("enabled"))) return items;
  nb::object scope = upload_scope();
  if (scope.ptr() == Py_False) return items;  // counting tokens: the contents go inline
  size_t mi = 0;
  for (nb::handle m : messages) {
    size_t ci = 0;
    for (nb::handle c : m.attr("contents")) {
      if (PyObject_IsInstance(c.ptr(), attachment.ptr()) == 1) {
        nb::object data = c.attr("data");
        if (!data.is_none() && truthy(data)) items.append(nb::make_tuple(mi, ci, c));
      }
      ++ci;
    }
    ++mi;
  }
  // Without an attachment holding data there is nothing to upload, whatever the size: the
  // messages are measured (pickled) only when there is.
  if (!nb::len(items)) return items;
  double threshold = nb::cast<double>(lookup("ravu_inference.lm_invoker.google_lm_invoker.MAX_INLINE_ATTACHMENT_SIZE_MB"));
  double size = nb::cast<double>(get_size(messages, mb.get()));
  if (size < threshold) return nb::list();
  char line[256];
  std::snprintf(line, sizeof line,
                "Inputs size (%.2f MB) exceeds the threshold (%.2f MB) for inline attachments usage. "
                "Auto uploading attachments to Google's files API.",
                size, threshold);
  get(self, "_logger").attr("info")(line);
  return items;
}

Task<nb::object> upload_single_attachment(nb::object self, nb::object item, nb::object semaphore) {
  nb::object attachment = item[2];
  nb::object scope = upload_scope();
  nb::object key = nb::int_(reinterpret_cast<uintptr_t>(attachment.ptr()));
  bool scoped = PyDict_Check(scope.ptr());
  if (scoped) {
    nb::object known = nb::object(scope["uploads"]).attr("get")(key);
    if (!known.is_none()) co_return nb::make_tuple(item[0], item[1], known[1]);
  }
  auto held = co_await rt::coro::acquire(semaphore);
  nb::object uploading = get(self, "file").attr("upload")(attachment);
  nb::object uploaded = co_await await_py(std::move(uploading));
  if (scoped) {
    nb::object uploads = scope["uploads"], created = scope["created"];
    uploads[key] = nb::make_tuple(attachment, uploaded);
    created.attr("append")(uploaded);
  }
  co_return nb::make_tuple(item[0], item[1], uploaded);
}

// Runs `run` with the upload scope set to `scope`, then deletes the files the scope
// created, however `run` ended; a failed delete only logs a warning.
template <typename F>
Task<nb::object> with_upload_scope(nb::object self, nb::object scope, F run) {
  PyObject* token = PyContextVar_Set(g_upload_scope.ptr(), scope.ptr());
  if (!token) throw nb::python_error();
  nb::object result;
  std::exception_ptr failure;
  try {
    result = co_await run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (PyContextVar_Reset(g_upload_scope.ptr(), token) < 0) PyErr_Clear();
  Py_DECREF(token);
  if (PyDict_Check(scope.ptr())) {
    for (nb::handle uploaded : nb::list(nb::object(scope["created"]))) {
      std::string problem;
      try {
        nb::object deleting = get(self, "file").attr("delete")(uploaded);
        co_await await_py(std::move(deleting));
      } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) problem = rt::py::str(e.value());
        else throw;
      }
      if (!problem.empty())
        get(self, "_logger").attr("warning")(text("Failed to delete the uploaded file " +
                                                  rt::py::repr(uploaded.attr("id")) + ": " + problem));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<nb::object> invoke_public(nb::object self, nb::object messages, nb::object hyperparameters,
                               nb::object event_emitter, long max_calls, nb::object trace_attributes,
                               nb::object trace_config) {
  nb::dict scope;
  scope["uploads"] = nb::dict();
  scope["created"] = nb::list();
  auto run = [&]() -> Task<nb::object> {
    nb::object base = rt::py::super(g_class.get(), self)
                          .attr("invoke")(messages, hyperparameters, event_emitter, max_calls,
                                          trace_attributes, trace_config);
    co_return co_await await_py(std::move(base));
  };
  co_return co_await with_upload_scope(self, scope, run);
}

Task<nb::object> count_public(nb::object self, nb::object messages) {
  auto run = [&]() -> Task<nb::object> {
    nb::object base = rt::py::super(g_class.get(), self).attr("count_input_tokens")(messages);
    co_return co_await await_py(std::move(base));
  };
  co_return co_await with_upload_scope(self, nb::bool_(false), run);
}

Task<nb::object> auto_upload(nb::object self, nb::object messages, nb::object items) {
  static constinit rt::py::Once message_cls{[] { return lookup("ravu_inference.schema.Message"); }};
  nb::object semaphore = lookup("asyncio.Semaphore")(get(self, "auto_upload").attr("max_concurrency"));
  std::vector<nb::object> uploads;
  nb::object upload_one = get(self, "_upload_single_attachment");
  for (nb::handle item : items) uploads.push_back(upload_one(item, semaphore));
  nb::list results = co_await rt::coro::gather(std::move(uploads));
  nb::list out;
  for (nb::handle m : messages)
    out.append(message_cls(nb::arg("role") = m.attr("role"), nb::arg("contents") = nb::list(m.attr("contents")),
                           nb::arg("metadata") = m.attr("metadata")));
  for (nb::handle r : results) {
    nb::object contents = nb::object(out[nb::cast<size_t>(r[0])]).attr("contents");
    contents[r[1]] = r[2];
  }
  co_return out;
}

Task<nb::object> prepare_messages(nb::object self, nb::object messages) {
  nb::object merged = get(self, "_merge_adjacent_tool_result_messages")(messages);
  nb::object items = get(self, "_get_upload_items")(merged);
  if (!truthy(items)) co_return merged;
  nb::object uploading = get(self, "_auto_upload")(merged, items);
  co_return co_await await_py(std::move(uploading));
}

// --- reply parts ---------------------------------------------------------------------------------

nb::object part_field(nb::handle part, const char* name) { return field(part, name); }

nb::object event(const char* cls, const char* kind, nb::handle id, nb::handle value = nb::handle()) {
  static constinit rt::py::Once events{[] { return lookup("ravu_inference.schema"); }};
  nb::object factory = events.attr(cls).attr(kind);
  return value.is_valid() ? factory(id, value) : factory(id);
}

nb::object get_parts(nb::handle, nb::handle result) {
  nb::list parts;
  nb::object candidates = part_field(result, "candidates");
  if (empty(candidates)) return parts.attr("__iter__")();
  for (nb::handle candidate : candidates) {
    nb::object content = part_field(candidate, "content");
    if (content.is_none()) continue;
    nb::object ps = part_field(content, "parts");
    if (empty(ps)) continue;
    for (nb::handle p : ps) parts.append(p);
  }
  return parts.attr("__iter__")();
}

Task<nb::object> flush_text_buffer(nb::object, nb::object buffer, nb::object output, nb::object streamer) {
  if (buffer.is_none()) co_return nb::none();
  nb::object buffered = buffer.attr("text");
  if (!truthy(buffered)) co_return nb::none();
  if (!streamer.is_none()) co_await emit(streamer, event("ResponseEvent", "end", buffer.attr("id")));
  output.attr("add_text")(buffered);
  buffer.attr("text") = text("");
  buffer.attr("id") = text("");
  co_return nb::none();
}

Task<nb::object> process_text(nb::object self, nb::object part, nb::object output, nb::object buffer,
                              nb::object streamer) {
  nb::object t = part_field(part, "text");
  if (empty(t) || truthy(part_field(part, "thought"))) co_return nb::none();
  if (!get(self, "response_schema").is_none()) {
    nb::object value = openai::lenient_json(nb::cast<std::string_view>(t));
    output.attr("add_structured")(get(self, "_extract_structured_output")(value));
    co_return nb::none();
  }
  if (buffer.is_none()) {
    output.attr("add_text")(t);
    co_return nb::none();
  }
  if (!truthy(buffer.attr("text"))) {
    buffer.attr("id") = uuid4_text();
    co_await emit(streamer, event("ResponseEvent", "start", buffer.attr("id")));
  }
  co_await emit(streamer, event("ResponseEvent", "content", buffer.attr("id"), t));
  buffer.attr("text") = buffer.attr("text") + t;
  co_return nb::none();
}

void process_attachment(nb::handle self, nb::handle part, nb::handle output) {
  static constinit rt::py::Once attachment{
      [] { return lookup("ravu_inference.schema.Attachment"); }};
  if (!truthy(get(self, "_image_generation"))) return;
  nb::object inline_data = part_field(part, "inline_data");
  if (inline_data.is_none()) return;
  output.attr("add_attachment")(attachment.attr("from_bytes")(part_field(inline_data, "data")));
}

// Sets `value` at a JSON path ("$.a.b[0].c") of `root`, appending texts that continue
// a text already there.
void set_at_path(nb::handle root, std::string_view path, nb::handle value) {
  if (path.rfind("$", 0) == 0) path.remove_prefix(1);
  nb::object node = nb::borrow(root);
  nb::object key;  // a text (object member) or an int (list index)
  auto step = [&](nb::object next_key, bool next_is_index) {
    if (key.is_valid()) {
      nb::object child;
      if (PyList_Check(node.ptr())) {
        size_t i = nb::cast<size_t>(key);
        while (nb::len(node) <= i) node.attr("append")(nb::none());
        child = node[key];
        if (child.is_none()) {
          child = next_is_index ? nb::object(nb::list()) : nb::object(nb::dict());
          node[key] = child;
        }
      } else {
        child = node.attr("get")(key);
        if (child.is_none()) {
          child = next_is_index ? nb::object(nb::list()) : nb::object(nb::dict());
          node[key] = child;
        }
      }
      node = child;
    }
    key = std::move(next_key);
  };
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      size_t end = path.find_first_of(".[", i + 1);
      step(text(path.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1)), false);
      i = end == std::string_view::npos ? path.size() : end;
    } else if (path[i] == '[') {
      size_t end = path.find(']', i);
      if (end == std::string_view::npos) return;
      step(nb::int_(std::stol(std::string(path.substr(i + 1, end - i - 1)))), true);
      i = end + 1;
    } else {
      return;  // not a path this reader knows
    }
  }
  if (!key.is_valid()) return;
  if (PyList_Check(node.ptr())) {
    size_t n = nb::cast<size_t>(key);
    while (nb::len(node) <= n) node.attr("append")(nb::none());
  }
  nb::object current = PyList_Check(node.ptr()) ? nb::object(node[key]) : nb::object(node.attr("get")(key));
  if (PyUnicode_Check(value.ptr()) && PyUnicode_Check(current.ptr())) node[key] = current + value;
  else node[key] = value;
}

void add_tool_call(nb::handle output, nb::handle id, nb::handle name, nb::handle args, nb::handle data) {
  static constinit rt::py::Once tool_call{[] { return lookup("ravu_inference.schema.ToolCall"); }};
  output.attr("add_tool_call")(tool_call(nb::arg("id") = empty(id) ? name : id, nb::arg("name") = name,
                                         nb::arg("args") = args.is_none() ? nb::object(nb::dict()) : nb::borrow(args),
                                         nb::arg("data") = data));
}

// A streamed call whose arguments come in pieces: its name first ("willContinue"), then
// nameless parts with `partialArgs` at JSON paths, then a nameless part that ends it. The
// call in progress waits in the buffer's `tool_call`.
void finish_pending_call(nb::handle buffer, nb::handle output) {
  nb::object pending = buffer.attr("tool_call");
  if (!truthy(pending)) return;
  add_tool_call(output, pending["id"], pending["name"], pending["args"], pending["data"]);
  buffer.attr("tool_call") = nb::dict();
}

Task<nb::object> process_tool_call(nb::object self, nb::object part, nb::object output, nb::object buffer,
                                   nb::object streamer) {
  nb::object call = part_field(part, "function_call");
  if (!truthy(get(self, "tools")) || call.is_none()) co_return nb::none();
  nb::object name = part_field(call, "name");
  bool more = truthy(part_field(call, "will_continue"));
  bool pending = !buffer.is_none() && truthy(buffer.attr("tool_call"));
  if (pending && empty(name)) {
    nb::object args = nb::object(buffer.attr("tool_call"))["args"];
    nb::object pieces = part_field(call, "partial_args");
    if (!empty(pieces)) {
      for (nb::handle piece : pieces) {
        nb::object path = part_field(piece, "json_path");
        if (path.is_none()) continue;
        nb::object value = part_field(piece, "string_value");
        if (value.is_none()) value = part_field(piece, "number_value");
        if (value.is_none()) value = part_field(piece, "bool_value");
        set_at_path(args, nb::cast<std::string_view>(path), value);
      }
    }
    if (!more) finish_pending_call(buffer, output);
    co_return nb::none();
  }
  if (empty(name)) co_return nb::none();
  nb::object flushing = get(self, "_flush_text_buffer")(buffer, output, streamer);
  co_await await_py(std::move(flushing));
  if (pending) finish_pending_call(buffer, output);
  nb::object id = part_field(call, "id");
  nb::object args = part_field(call, "args");
  nb::object signature = part_field(part, "thought_signature");
  if (more && !buffer.is_none()) {
    nb::dict waiting;
    waiting["id"] = id;
    waiting["name"] = name;
    waiting["args"] = args.is_none() ? nb::object(nb::dict()) : args;
    waiting["data"] = signature;
    buffer.attr("tool_call") = waiting;
    co_return nb::none();
  }
  add_tool_call(output, id, name, args, signature);
  co_return nb::none();
}

Task<nb::object> process_thinking(nb::object self, nb::object part, nb::object output, nb::object buffer,
                                  nb::object streamer) {
  static constinit rt::py::Once thinking{[] { return lookup("ravu_inference.schema.Thinking"); }};
  nb::object t = part_field(part, "text");
  if (!truthy(get(self, "thinking").attr("enabled")) || empty(t) || !truthy(part_field(part, "thought")))
    co_return nb::none();
  nb::object flushing = get(self, "_flush_text_buffer")(buffer, output, streamer);
  co_await await_py(std::move(flushing));
  output.attr("add_thinking")(thinking(nb::arg("thinking") = t));
  if (!streamer.is_none()) {
    nb::str id = uuid4_text();
    co_await emit(streamer, event("ThinkingEvent", "start", id));
    co_await emit(streamer, event("ThinkingEvent", "content", id, t));
    co_await emit(streamer, event("ThinkingEvent", "end", id));
  }
  co_return nb::none();
}

Task<nb::object> process_code_exec(nb::object, nb::object part, nb::object output, nb::object streamer) {
  static constinit rt::py::Once result{
      [] { return lookup("ravu_inference.schema.CodeExecResult"); }};
  nb::object code = part_field(part, "executable_code");
  if (code.is_none()) co_return nb::none();
  nb::object source = part_field(code, "code");
  if (source.is_none()) source = text("");
  if (!streamer.is_none()) {
    nb::str id = uuid4_text();
    co_await emit(streamer, event("CodeEvent", "start", id));
    co_await emit(streamer, event("CodeEvent", "content", id, source));
    co_await emit(streamer, event("CodeEvent", "end", id));
  }
  nb::object id = part_field(code, "id");
  output.attr("add_code_exec_result")(result(nb::arg("id") = id.is_none() ? nb::object(text("")) : id,
                                             nb::arg("code") = source));
  co_return nb::none();
}

void process_code_exec_result(nb::handle, nb::handle part, nb::handle output) {
  static constinit rt::py::Once kind{[] {
    return nb::object(lookup("ravu_inference.schema.LMOutputType").attr("CODE_EXEC_RESULT"));
  }};
  nb::object r = part_field(part, "code_execution_result");
  if (r.is_none()) return;
  nb::object out_text = part_field(r, "output");
  if (empty(out_text)) return;
  nb::object id = part_field(r, "id");
  if (id.is_none()) id = text("");
  nb::list items = nb::list(output.attr("outputs"));
  for (Py_ssize_t i = PyList_GET_SIZE(items.ptr()) - 1; i >= 0; --i) {
    nb::handle item = PyList_GET_ITEM(items.ptr(), i);
    if (!equal(item.attr("type"), kind.get())) continue;
    nb::object record = item.attr("output");
    if (!equal(record.attr("id"), id)) continue;
    record.attr("id") = text("");
    record.attr("output").attr("append")(out_text);
    return;
  }
}

nb::dict dump_of(nb::handle obj, const char* type) {
  if (rt::json::WireValue* w = rt::json::as_wire(obj); w && w->native()) return gc::dump_as(type, w->element());
  nb::object d = is_mapping(obj) ? nb::object(rt::py::lookup("builtins.dict")(obj)) : obj.attr("model_dump")();
  return nb::borrow<nb::dict>(d);
}

void process_citation(nb::handle, nb::handle response, nb::handle output, nb::handle buffer) {
  static constinit rt::py::Once chunk{[] { return lookup("ravu_core.schema.Chunk"); }};
  nb::object candidates = part_field(response, "candidates");
  if (empty(candidates)) return;
  nb::object grounding = part_field(nb::object(candidates[0]), "grounding_metadata");
  if (empty(grounding)) return;
  nb::object chunks = part_field(grounding, "grounding_chunks");
  nb::list citations;
  if (!empty(chunks)) {
    for (nb::handle c : chunks) {
      nb::object retrieved = part_field(c, "retrieved_context");
      if (!empty(retrieved)) {
        nb::dict metadata = dump_of(retrieved, "GroundingChunkRetrievedContext");
        nb::object content = metadata.attr("pop")(text(key::TEXT), nb::none());
        citations.append(chunk(nb::arg("content") = content, nb::arg("metadata") = metadata));
      }
      nb::object web = part_field(c, "web");
      if (!empty(web)) citations.append(chunk(nb::arg("content") = nb::none(), nb::arg("metadata") = dump_of(web, "GroundingChunkWeb")));
    }
  }
  if (!buffer.is_none()) buffer.attr("citations").attr("extend")(citations);
  else if (nb::len(citations)) output.attr("add_citation")(citations);
}

long count(nb::handle usage, const char* name) {
  nb::object v = part_field(usage, name);
  return v.is_none() ? 0 : nb::cast<long>(v);
}

nb::object reason_name(nb::handle reason) {
  if (PyUnicode_Check(reason.ptr())) return nb::borrow(reason);
  return nb::getattr(reason, "name", nb::borrow(reason));
}

void process_analytics(nb::handle self, nb::handle response, nb::handle output) {
  nb::object candidates = part_field(response, "candidates");
  if (empty(candidates)) {
    nb::object feedback = part_field(response, "prompt_feedback");
    if (feedback.is_none()) return;
    nb::object reason = part_field(feedback, "block_reason");
    if (empty(reason)) return;
    nb::dict details;
    details[text(key::FINISH_REASON)] = reason_name(reason);
    details[text(key::FINISH_MESSAGE)] = part_field(feedback, "block_reason_message");
    output.attr("finish_details") = details;
    return;
  }
  nb::object first = candidates[0];
  nb::object reason = part_field(first, "finish_reason");
  if (empty(reason)) return;
  nb::object usage = part_field(response, "usage_metadata");
  if (!usage.is_none()) {
    nb::dict counts;
    long thoughts = count(usage, "thoughts_token_count");
    counts["input_tokens"] = count(usage, "prompt_token_count") + count(usage, "tool_use_prompt_token_count");
    counts["output_tokens"] = count(usage, "candidates_token_count") + thoughts;
    counts["cached_tokens"] = count(usage, "cached_content_token_count");
    counts["thinking_tokens"] = thoughts;
    record_token_usage(self, output, counts);
  }
  nb::dict details;
  details[text(key::FINISH_REASON)] = reason_name(reason);
  details[text(key::FINISH_MESSAGE)] = part_field(first, "finish_message");
  output.attr("finish_details") = details;
}

void flush_citation_buffer(nb::handle, nb::handle buffer, nb::handle output) {
  if (buffer.is_none()) return;
  nb::object citations = buffer.attr("citations");
  if (!truthy(citations)) return;
  output.attr("add_citation")(nb::list(citations));
  citations.attr("clear")();
}

// --- the model call --------------------------------------------------------------------------

nb::object lm_output() {
  static constinit rt::py::Once cls{
      [] { return lookup("ravu_inference.schema.lm_output.LMOutput"); }};
  return cls();
}

nb::object config_record(nb::handle config) { return gc::as_record("GenerateContentConfig", config); }

// With a response schema the reply's text parts are one answer, parsed once.
nb::object joined_answer(nb::handle self, nb::handle response) {
  std::string joined;
  bool any = false;
  for (nb::handle part : get_parts(self, response)) {
    nb::object t = part_field(part, "text");
    if (empty(t) || truthy(part_field(part, "thought"))) continue;
    joined += nb::cast<std::string>(t);
    any = true;
  }
  if (!any) return nb::object();
  nb::dict part;
  part["text"] = text(joined);
  return part;
}

Task<nb::object> process_standard_output(nb::object self, nb::object response, nb::object output) {
  nb::object hooks[] = {get(self, "_process_text"), get(self, "_process_tool_call"),
                        get(self, "_process_thinking"), get(self, "_process_code_exec")};
  nb::object code_result = get(self, "_process_code_exec_result");
  nb::object attachment = get(self, "_process_attachment");
  bool schema = !get(self, "response_schema").is_none();
  if (schema) {
    if (nb::object answer = joined_answer(self, response); answer.is_valid()) {
      nb::object running = hooks[0](answer, output);
      co_await await_py(std::move(running));
    }
  }
  for (nb::handle part : get(self, "_get_parts")(response)) {
    for (size_t i = schema ? 1 : 0; i < 4; ++i) {
      nb::object running = hooks[i](part, output);
      co_await await_py(std::move(running));
    }
    code_result(part, output);
    attachment(part, output);
  }
  get(self, "_process_citation")(response, output);
  get(self, "_process_analytics")(response, output);
  co_return nb::none();
}

Task<nb::object> invoke_standard(nb::object self, nb::object messages, nb::object config) {
  nb::object models = get(self, "_client").attr("aio").attr("models");
  nb::object calling = models.attr("generate_content")(nb::arg("model") = get(self, "model_name"),
                                                       nb::arg("contents") = messages,
                                                       nb::arg("config") = config_record(config));
  nb::object response = co_await await_py(std::move(calling));
  nb::object output = lm_output();
  nb::object processing = get(self, "_process_standard_output")(response, output);
  co_await await_py(std::move(processing));
  co_return output;
}

bool settled(nb::handle chunk) {
  nb::object candidates = part_field(chunk, "candidates");
  if (!empty(candidates) && !empty(part_field(nb::object(candidates[0]), "finish_reason"))) return true;
  nb::object feedback = part_field(chunk, "prompt_feedback");
  return !feedback.is_none() && !empty(part_field(feedback, "block_reason"));
}

// Our chunk stream, decoded in C++; a chunk reporting an error raises it.
struct NativeChunks {
  providers::EventStream* events;
  Task<std::optional<nb::object>> next() {
    for (;;) {
      const rt::base::SseEvent* e = co_await events->next();
      if (!e) co_return std::nullopt;
      if (e->data.empty()) continue;
      gc::DocRef doc = rt::json::parse(e->data);
      if (doc->native()) gc::raise_chunk_error(doc->root());
      co_return doc->native() ? gc::reply(doc, doc->root()) : rt::json::wire_value(doc);
    }
  }
};

Task<nb::object> read_stream(nb::object self, nb::object stream, nb::object streamer, nb::object output) {
  static constinit rt::py::Once buffer_cls{
      [] { return lookup("ravu_inference.schema.StreamBuffer"); }};
  nb::object buffer = buffer_cls();
  nb::object hooks[] = {get(self, "_process_text"), get(self, "_process_tool_call"),
                        get(self, "_process_thinking")};
  nb::object code = get(self, "_process_code_exec");
  nb::object code_result = get(self, "_process_code_exec_result");
  nb::object citation = get(self, "_process_citation");
  nb::object analytics = get(self, "_process_analytics");
  nb::object parts_of = get(self, "_get_parts");
  NativeChunks ours{gc::chunk_events(stream)};
  rt::coro::AsyncItems<NativeChunks, nb::object> chunks(stream, ours.events ? &ours : nullptr, &rt::coro::itself);
  bool finished = false;
  for (;;) {
    std::optional<nb::object> next = co_await chunks.next();
    if (!next) break;
    nb::object chunk = std::move(*next);
    streamer.attr("mark_first_chunk")();
    for (nb::handle part : parts_of(chunk)) {
      for (nb::object& hook : hooks) {
        nb::object running = hook(part, output, buffer, streamer);
        co_await await_py(std::move(running));
      }
      nb::object running = code(part, output, streamer);
      co_await await_py(std::move(running));
      code_result(part, output);
    }
    citation(chunk, output, buffer);
    analytics(chunk, output);
    finished = finished || settled(chunk);
  }
  if (!finished) {
    static constinit rt::py::Once error{
        [] { return lookup("ravu_inference._http.RemoteProtocolError"); }};
    providers::raise_error(error("The response stream ended before a chunk gave its finish reason."));
  }
  finish_pending_call(buffer, output);
  nb::object flushing = get(self, "_flush_text_buffer")(buffer, output, streamer);
  co_await await_py(std::move(flushing));
  get(self, "_flush_citation_buffer")(buffer, output);
  co_return output;
}

Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config, nb::object streamer) {
  nb::object models = get(self, "_client").attr("aio").attr("models");
  nb::object calling = models.attr("generate_content_stream")(nb::arg("model") = get(self, "model_name"),
                                                              nb::arg("contents") = messages,
                                                              nb::arg("config") = config_record(config));
  nb::object stream = co_await await_py(std::move(calling));
  nb::object output = lm_output();
  std::exception_ptr failure;
  nb::object result;
  try {
    result = co_await read_stream(self, stream, streamer, output);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Reading stopped early: the transfer is stopped too.
    if (nb::hasattr(stream, "aclose")) co_await await_py(stream.attr("aclose")());
    std::rethrow_exception(failure);
  }
  co_return result;
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  nb::object running = truthy(stream) ? get(self, "_invoke_streaming")(messages, config, streamer)
                                      : get(self, "_invoke_standard")(messages, config);
  co_return co_await await_py(std::move(running));
}

Task<nb::object> get_context_window(nb::object self) {
  static constinit rt::py::Once window{
      [] { return lookup("ravu_inference.schema.ContextWindow"); }};
  nb::object getting = get(self, "_client").attr("aio").attr("models").attr("get")(nb::arg("model") = get(self, "model_name"));
  nb::object model = co_await await_py(std::move(getting));
  co_return window(nb::arg("max_input_tokens") = part_field(model, "input_token_limit"),
                   nb::arg("max_output_tokens") = part_field(model, "output_token_limit"));
}

Task<nb::object> count_input_tokens(nb::object self, nb::object messages, nb::object config) {
  bool tools = truthy(get(self, "tools")) || truthy(get(self, "native_tools"));
  if (config.attr("__contains__")(text(key::SYSTEM_INSTRUCTION)).equal(nb::bool_(true)) ||
      !get(self, "response_schema").is_none() || tools)
    get(self, "_logger").attr("warning")(kCountWarning);
  nb::object counting = get(self, "_client").attr("aio").attr("models").attr("count_tokens")(
      nb::arg("model") = get(self, "model_name"), nb::arg("contents") = messages);
  nb::object result = co_await await_py(std::move(counting));
  co_return part_field(result, "total_tokens");
}

}  // namespace

void define_invoker(nb::module_& m) {
  using rt::coro::async_fn;
  nb::object base = lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("GoogleLMInvoker", kModule);
  b.doc("An invoker of Google's Gemini models through the Gemini API (API key) or Vertex AI "
        "(service-account credentials).\n\n"
        "Sends the conversation as role-tagged contents with one combined tool record, schema "
        "answers and thinking, and parses replies and streamed chunks into LMOutput and block "
        "events. Inline attachments of large conversations are uploaded to the Files API first.");
  b.base(base);
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("_supported_attachments", attachment_types({"AUDIO", "DOCUMENT", "IMAGE", "VIDEO"}));
  b.attr("_supported_url_attachments", attachment_types({"DOCUMENT", "IMAGE"}));
  b.attr("_supports_assistant_attachments", nb::bool_(true));
  nb::set native;
  for (const char* t : {"CODE_INTERPRETER", "DATA_STORE", "IMAGE_GENERATION", "WEB_SEARCH"})
    native.add(native_type(t));
  b.attr("_supported_native_tools", native);
  nb::dict disable;
  disable[text(key::DISABLE)] = true;
  nb::dict defaults;
  defaults[text(key::AUTOMATIC_FUNCTION_CALLING)] = disable;
  b.attr("_default_config", defaults);

  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"),
           none("credentials_path"), none("credentials_info"), none("project_id"),
           nb::arg("location") = "us-central1", none("model_kwargs"), none("default_hyperparameters"),
           none("tools"), none("response_schema"), none("output_analytics"), none("retry_config"),
           none("thinking"), none("data_stores"), none("auto_upload"), none("input_transformers"),
           none("output_transformers"), none("input_transformer"), none("output_transformer"),
           none("client_config"), none("content_policy"), "Builds the invoker.");
  init_types(b, {{"credentials_path", "str | None"},
                 {"credentials_info", "Mapping[str, Any] | None"},
                 {"project_id", "str | None"},
                 {"location", "str"},
                 {"thinking", "bool | ThinkingConfig | dict[str, Any] | None"},
                 {"auto_upload", "bool | AutoUploadConfig | None"}});
  b.property("is_vertex", [](nb::handle self) { return is_vertex(self); },
             "Whether the invoker authenticates for Vertex AI.");
  b.property("_client", &client_property, "The Google Gen AI client, built at first use.");
  b.method("release_resources", async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the client; the next use builds a new one.");
  rt::py::method_types(b, "release_resources", {{"return", "None"}});
  b.method("_get_otel_provider_name", &otel_provider_name, nb::arg("self"));
  constexpr const char* kOps = "ravu_inference.lm_invoker.operations.";
  b.attr("batch", namespace_property("batch", (std::string(kOps) + "batch_operations.google_batch_operations.GoogleBatchOperations").c_str(),
                                     "The Google batch operations of this invoker.", "GoogleLMInvoker"));
  b.attr("data_store", namespace_property("data_store", (std::string(kOps) + "data_store_operations.google_data_store_operations.GoogleDataStoreOperations").c_str(),
                                          "The Google file search store operations of this invoker.", "GoogleLMInvoker"));
  b.attr("file", namespace_property("file", (std::string(kOps) + "file_operations.google_file_operations.GoogleFileOperations").c_str(),
                                    "The Google file operations of this invoker.", "GoogleLMInvoker"));
  b.method("set_data_stores", &replace_data_stores, nb::arg("self"), nb::arg("data_stores").none(),
           "Deprecated: replaces the data stores searched by the model.");
  invoker_types(b, "set_data_stores");
  b.method("_resolve_auto_upload", &resolve_auto_upload, nb::arg("self"), nb::arg("auto_upload").none());
  b.method("_handle_deprecated_features", &handle_deprecated_features, nb::arg("self"));
  b.method("_build_thinking_config", &build_thinking_config, nb::arg("self"), nb::arg("model_name"),
           nb::arg("thinking").none());
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_validate_config", &validate_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_native_tool", &format_native_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_response_schema", &format_response_schema, nb::arg("self"), nb::arg("response_schema"));
  b.method("_handle_system_message", &handle_system_message, nb::arg("self"), nb::arg("messages"));
  b.method("_prepare_messages", async_fn(b.qualname("_prepare_messages"), &prepare_messages),
           nb::arg("self"), nb::arg("messages"));
  b.method("_format_messages", &format_messages, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_text", &parse_text, nb::arg("content").none(), nb::arg("kwargs"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_parse_url_attachment", &parse_url_attachment, nb::arg("self"), nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.method("_parse_thinking", &parse_thinking, nb::arg("self"), nb::arg("content"));
  b.method("invoke",
           async_fn(b.qualname("invoke"),
                    [](nb::object self, nb::object messages, nb::object hyperparameters,
                       nb::object event_emitter, long max_calls, nb::object trace_attributes,
                       nb::object trace_config) {
                      return invoke_public(std::move(self), std::move(messages), std::move(hyperparameters),
                                           std::move(event_emitter), max_calls, std::move(trace_attributes),
                                           std::move(trace_config));
                    }),
           nb::arg("self"), nb::arg("messages").none(), nb::arg("hyperparameters").none() = nb::none(),
           nb::arg("event_emitter").none() = nb::none(), nb::arg("max_calls") = 1,
           nb::arg("trace_attributes").none() = nb::none(), nb::arg("trace_config").none() = nb::none(),
           "Invokes the model with the messages and returns its output. Inline attachments it "
           "uploads are uploaded once for all attempts and turns and deleted when it ends.");
  invoke_types(b);
  b.method("count_input_tokens", async_fn(b.qualname("count_input_tokens"), &count_public), nb::arg("self"),
           nb::arg("messages").none(), "Counts the input tokens of the messages (inline, nothing uploaded).");
  rt::py::method_types(b, "count_input_tokens", {{"messages", kMessagesType}, {"return", "int"}});
  b.method("_get_upload_items", &get_upload_items, nb::arg("self"), nb::arg("messages"));
  b.method("_auto_upload", async_fn(b.qualname("_auto_upload"), &auto_upload), nb::arg("self"),
           nb::arg("messages"), nb::arg("upload_items"));
  b.method("_upload_single_attachment",
           async_fn(b.qualname("_upload_single_attachment"), &upload_single_attachment), nb::arg("self"),
           nb::arg("item"), nb::arg("semaphore"));
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("messages"),
           nb::arg("config"), nb::arg("streamer").none(), nb::arg("stream"));
  b.method("_invoke_standard", async_fn(b.qualname("_invoke_standard"), &invoke_standard), nb::arg("self"),
           nb::arg("messages"), nb::arg("config"));
  b.method("_invoke_streaming", async_fn(b.qualname("_invoke_streaming"), &invoke_streaming),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"), nb::arg("streamer"));
  b.method("_process_standard_output",
           async_fn(b.qualname("_process_standard_output"), &process_standard_output), nb::arg("self"),
           nb::arg("response"), nb::arg("output"));
  b.method("_get_parts", &get_parts, nb::arg("self"), nb::arg("result"));
  b.method("_process_text", async_fn(b.qualname("_process_text"), &process_text), nb::arg("self"),
           nb::arg("part"), nb::arg("output"), nb::arg("buffer").none() = nb::none(),
           nb::arg("streamer").none() = nb::none());
  b.method("_process_attachment", &process_attachment, nb::arg("self"), nb::arg("part"), nb::arg("output"));
  b.method("_process_tool_call", async_fn(b.qualname("_process_tool_call"), &process_tool_call),
           nb::arg("self"), nb::arg("part"), nb::arg("output"), nb::arg("buffer").none() = nb::none(),
           nb::arg("streamer").none() = nb::none());
  b.method("_process_thinking", async_fn(b.qualname("_process_thinking"), &process_thinking),
           nb::arg("self"), nb::arg("part"), nb::arg("output"), nb::arg("buffer").none() = nb::none(),
           nb::arg("streamer").none() = nb::none());
  b.method("_process_code_exec", async_fn(b.qualname("_process_code_exec"), &process_code_exec),
           nb::arg("self"), nb::arg("part"), nb::arg("output"), nb::arg("streamer").none() = nb::none());
  b.method("_process_code_exec_result", &process_code_exec_result, nb::arg("self"), nb::arg("part"),
           nb::arg("output"));
  b.method("_process_citation", &process_citation, nb::arg("self"), nb::arg("response"), nb::arg("output"),
           nb::arg("buffer").none() = nb::none());
  b.method("_process_analytics", &process_analytics, nb::arg("self"), nb::arg("response"), nb::arg("output"));
  b.method("_flush_text_buffer", async_fn(b.qualname("_flush_text_buffer"), &flush_text_buffer),
           nb::arg("self"), nb::arg("buffer").none(), nb::arg("output"),
           nb::arg("streamer").none() = nb::none());
  b.method("_flush_citation_buffer", &flush_citation_buffer, nb::arg("self"), nb::arg("buffer").none(),
           nb::arg("output"));
  b.method("_get_context_window", async_fn(b.qualname("_get_context_window"), &get_context_window),
           nb::arg("self"));
  rt::py::method_types(b, "_get_context_window", {{"return", "ContextWindow"}});
  b.method("_count_input_tokens", async_fn(b.qualname("_count_input_tokens"), &count_input_tokens),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"));
  rt::py::method_types(b, "_count_input_tokens", {{"return", "int"}});
  g_class = b.build();
  m.attr("GoogleLMInvoker") = g_class.get();
}

void init_modules() {
  init_schema_module();
  g_upload_scope = rt::py::lookup("contextvars.ContextVar")("ravu_inference.google_upload_scope",
                                                             nb::arg("default") = nb::none());
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with Google language models.");
  m.attr("REQUIRE_THINKING_MODEL_SUBSTRING") = "-pro";
  m.attr("IMAGE_GENERATION_MODEL_SUBSTRING") = "-image";
  m.attr("MAX_INLINE_ATTACHMENT_SIZE_MB") = 100;
  m.attr("YOUTUBE_DEFAULT_MIME_TYPE") = "video/mp4";
  nb::object re = nb::module_::import_("re");
  rt::py::ClassBuilder patterns("URLPattern", kModule);
  patterns.doc("Compiled URL patterns.");
  // Anchored at the end too: callers use `.match`, which alone would accept a host that
  // merely begins with YouTube's ("youtube.com.example") or a port after it.
  patterns.attr("YOUTUBE", re.attr("compile")(
                               R"((?:https?://)?(?:(?:www|m)\.)?(?:youtube\.com|youtu\.be)(?:/.*)?\Z)",
                               re.attr("IGNORECASE")));
  m.attr("URLPattern") = patterns.build();
  define_invoker(m);
  rt::py::set_all(m, {"GoogleLMInvoker"});
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  pkg.attr("GoogleLMInvoker") = m.attr("GoogleLMInvoker");
}

}  // namespace inference::lm_invoker::google
