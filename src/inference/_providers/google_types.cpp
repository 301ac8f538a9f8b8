// ravu_inference._providers.google_genai_client.types: the request records of the Google
// Gen AI service as light records with snake_case fields, and their JSON as the service
// reads it (camelCase names, the caller's data unchanged, enum values upper-cased, bytes
// as URL-safe Base64).
#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/_providers/google_client.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "rt/base/codec/base64.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::providers::google {
namespace {

using rt::json::Element;

// How a field's value is written.
enum class K : uint8_t {
  Scalar,        // as it is (texts, numbers, flags, lists of them)
  Enum,          // a text (or enum member) upper-cased
  Bytes,         // URL-safe Base64
  Data,          // the caller's own JSON, unchanged
  Generic,       // a record the table does not model: key names respelled in camelCase
  Record,        // a record of `type`
  Records,       // a list of records of `type`
  Schema,        // a JSON schema, converted for the service
  ContentUnion,  // a Content, or a text as one user content
  // The record still accepts and keeps such a field, and model_dump and repr show it. The JSON
  // writers pass it over, while dump_as still reads it from a reply, as with the `state` of a
  // BatchJob.
  Skip,          // never sent
};

// One row of the table below. A row with only a name is a Scalar, so `{"text"}` needs nothing
// more. For Record and Records, `type` must be the name of another entry in record_types(),
// because type_index throws on a name it does not find.
struct Field {
  const char* name;
  K kind = K::Scalar;
  const char* type = nullptr;  // a record's type; for a scalar read from a reply, kTime or kInt
};

// Scalars of a reply that the library reads into another type than their JSON one: an RFC 3339
// text as an aware datetime, an int64 (sent as its decimal text) as an int.
constexpr const char* kTime = "datetime.datetime";
// read_as tells the two readings apart by comparing the pointer with kTime, not the text. Table
// rows must therefore use these constants and not a literal of the same spelling.
constexpr const char* kInt = "int";

// The order of `fields` matters: it is the order of the JSON members, of the repr and of
// model_dump, and the positions stored in Built::index point into it.
struct RecordType {
  const char* name;
  const char* doc;
  std::vector<Field> fields;
};

// An entry's position in this table is the number the functions below pass around as `i`, and
// g_built uses the same positions. The table is built on the first call and not changed
// afterwards, so references to its entries and pointers to its names stay valid.
const std::vector<RecordType>& record_types() {
  static const std::vector<RecordType> s = {
      {"Blob", "Inline bytes with their MIME type.",
       {{"data", K::Bytes}, {"display_name"}, {"mime_type"}}},
      {"FileData", "A file referenced by its URI.", {{"display_name"}, {"file_uri"}, {"mime_type"}}},
      {"FunctionCall", "A function call the model asks for.",
       {{"id"}, {"args", K::Data}, {"name"}, {"partial_args", K::Generic}, {"will_continue"}}},
      {"FunctionResponse", "The result of a function call.",
       {{"will_continue"}, {"scheduling", K::Enum}, {"parts", K::Generic}, {"id"}, {"name"},
        {"response", K::Data}}},
      {"ExecutableCode", "Code the model wrote for execution.",
       {{"code"}, {"language", K::Enum}, {"id"}}},
      {"CodeExecutionResult", "The result of executed code.",
       {{"outcome", K::Enum}, {"output"}, {"id"}}},
      {"Part", "One part of a content.",
       {{"media_resolution", K::Generic}, {"code_execution_result", K::Record, "CodeExecutionResult"},
        {"executable_code", K::Record, "ExecutableCode"}, {"file_data", K::Record, "FileData"},
        {"function_call", K::Record, "FunctionCall"},
        {"function_response", K::Record, "FunctionResponse"}, {"inline_data", K::Record, "Blob"},
        {"text"}, {"thought"}, {"thought_signature", K::Bytes}, {"video_metadata", K::Generic},
        {"tool_call", K::Generic}, {"tool_response", K::Generic}, {"part_metadata", K::Data}}},
      {"Content", "A turn of the conversation: a role and its parts.",
       {{"parts", K::Records, "Part"}, {"role"}}},
      {"FunctionDeclaration", "A function the model may call.",
       {{"description"}, {"name"}, {"parameters", K::Schema}, {"parameters_json_schema", K::Data},
        {"response", K::Schema}, {"response_json_schema", K::Data}, {"behavior", K::Enum}}},
      {"ToolCodeExecution", "The code execution tool.", {}},
      {"FileSearch", "The file search tool over file search stores.",
       {{"file_search_store_names"}, {"top_k"}, {"metadata_filter"}}},
      {"GoogleSearch", "The Google search tool.",
       {{"search_types", K::Generic}, {"blocking_confidence", K::Enum}, {"exclude_domains"},
        {"time_range_filter", K::Generic}}},
      {"Tool", "Tools the model may use.",
       {{"retrieval", K::Generic}, {"computer_use", K::Generic},
        {"file_search", K::Record, "FileSearch"}, {"google_search", K::Record, "GoogleSearch"},
        {"google_maps", K::Generic}, {"code_execution", K::Record, "ToolCodeExecution"},
        {"enterprise_web_search", K::Generic},
        {"function_declarations", K::Records, "FunctionDeclaration"},
        {"google_search_retrieval", K::Generic}, {"parallel_ai_search", K::Generic},
        {"url_context", K::Generic}, {"mcp_servers", K::Generic}}},
      {"ThinkingConfig", "The model's thinking options.",
       {{"include_thoughts"}, {"thinking_budget"}, {"thinking_level", K::Enum}}},
      {"GenerateContentConfig", "The options of a content generation request.",
       {{"http_options", K::Skip}, {"should_return_http_response", K::Skip},
        {"system_instruction", K::ContentUnion}, {"temperature"}, {"top_p"}, {"top_k"},
        {"candidate_count"}, {"max_output_tokens"}, {"stop_sequences"}, {"response_logprobs"},
        {"logprobs"}, {"presence_penalty"}, {"frequency_penalty"}, {"seed"},
        {"response_mime_type"}, {"response_schema", K::Schema}, {"response_json_schema", K::Data},
        {"routing_config", K::Generic}, {"model_selection_config", K::Generic},
        {"safety_settings", K::Generic}, {"tools", K::Records, "Tool"},
        {"tool_config", K::Generic}, {"labels", K::Data}, {"cached_content"},
        {"response_modalities"}, {"media_resolution", K::Enum}, {"speech_config", K::Generic},
        {"audio_timestamp"}, {"automatic_function_calling", K::Skip},
        {"thinking_config", K::Record, "ThinkingConfig"}, {"image_config", K::Generic},
        {"enable_enhanced_civic_answers"}, {"model_armor_config", K::Generic},
        {"service_tier", K::Enum}}},
      {"SessionResumptionConfig", "Resuming an earlier live session.",
       {{"handle"}, {"transparent"}}},
      {"LiveConnectConfig", "The options of a live session.",
       {{"http_options", K::Skip}, {"generation_config", K::Generic},
        {"response_modalities", K::Enum}, {"temperature"}, {"top_p"}, {"top_k"},
        {"max_output_tokens"}, {"media_resolution", K::Enum}, {"seed"},
        {"speech_config", K::Generic}, {"thinking_config", K::Record, "ThinkingConfig"},
        {"enable_affective_dialog"}, {"system_instruction", K::ContentUnion},
        {"tools", K::Records, "Tool"}, {"session_resumption", K::Record, "SessionResumptionConfig"},
        {"input_audio_transcription", K::Generic}, {"output_audio_transcription", K::Generic},
        {"realtime_input_config", K::Generic}, {"context_window_compression", K::Generic},
        {"proactivity", K::Generic}, {"explicit_vad_signal"}}},
      {"EmbedContentConfig", "The options of an embedding request.",
       {{"http_options", K::Skip}, {"task_type", K::Enum}, {"title"}, {"output_dimensionality"},
        {"mime_type"}, {"auto_truncate"}}},
      {"UploadFileConfig", "The options of a file upload.",
       {{"http_options", K::Skip}, {"name"}, {"mime_type"}, {"display_name"}}},
      {"GroundingChunkWeb", "A web source of a grounded answer.", {{"domain"}, {"title"}, {"uri"}}},
      {"GroundingChunkRetrievedContext", "A passage retrieved for a grounded answer.",
       {{"document_name"}, {"rag_chunk", K::Data}, {"text"}, {"title"}, {"uri"},
        {"custom_metadata", K::Data}, {"file_search_store"}, {"page_number"}, {"media_id"}}},
      {"FileStatus", "Why processing a file failed.", {{"details"}, {"message"}, {"code"}}},
      {"File", "A file stored by the Files API.",
       {{"name"}, {"display_name"}, {"mime_type"}, {"size_bytes", K::Scalar, kInt}, {"create_time", K::Scalar, kTime},
        {"expiration_time", K::Scalar, kTime}, {"update_time", K::Scalar, kTime}, {"sha256_hash"}, {"uri"}, {"download_uri"},
        {"state"}, {"source"}, {"video_metadata", K::Data}, {"error", K::Record, "FileStatus"}}},
      {"CreateBatchJobConfig", "The options of a new batch job.",
       {{"http_options", K::Skip}, {"display_name"}, {"dest", K::Skip}, {"webhook_config", K::Generic}}},
      {"JobError", "Why a batch job, or one of its requests, failed.",
       {{"details", K::Data}, {"code"}, {"message"}}},
      {"InlinedResponse", "One inline response of a batch job.",
       {{"response", K::Skip}, {"metadata", K::Data}, {"error", K::Record, "JobError"}}},
      {"BatchJobDestination", "Where the results of a batch job are.",
       {{"format"}, {"gcs_uri"}, {"bigquery_uri"}, {"file_name"},
        {"inlined_responses", K::Records, "InlinedResponse"}}},
      {"BatchJob", "A batch job.",
       {{"name"}, {"display_name"}, {"state", K::Skip}, {"error", K::Record, "JobError"}, {"create_time"},
        {"start_time"}, {"end_time"}, {"update_time"}, {"model"}, {"dest", K::Record, "BatchJobDestination"}}},
      {"CreateFileSearchStoreConfig", "The options of a new file-search store.",
       {{"http_options", K::Skip}, {"display_name"}}},
      {"DeleteFileSearchStoreConfig", "The options of a file-search store's deletion.",
       {{"http_options", K::Skip}, {"force"}}},
      {"UploadToFileSearchStoreConfig", "The options of an upload into a file-search store.",
       {{"http_options", K::Skip}, {"should_return_http_response", K::Skip}, {"mime_type"},
        {"display_name"}, {"custom_metadata", K::Generic}, {"chunking_config", K::Generic}}},
      {"FileSearchStore", "A file-search store.",
       {{"name"}, {"display_name"}, {"create_time", K::Scalar, kTime}, {"update_time", K::Scalar, kTime},
        {"active_documents_count", K::Scalar, kInt}, {"pending_documents_count", K::Scalar, kInt},
        {"failed_documents_count", K::Scalar, kInt}, {"size_bytes", K::Scalar, kInt}, {"embedding_model"}}},
      {"UploadToFileSearchStoreOperation", "The long-running ingestion of an upload into a store.",
       {{"name"}, {"metadata", K::Data}, {"done"}, {"error", K::Data}, {"response", K::Data}}},
  };
  return s;
}

// Live configuration fields that go inside the setup's `generationConfig`.
bool live_generation_field(std::string_view f) {
  return f == "response_modalities" || f == "temperature" || f == "top_p" || f == "top_k" ||
         f == "max_output_tokens" || f == "media_resolution" || f == "seed" ||
         f == "speech_config" || f == "thinking_config" || f == "enable_affective_dialog";
}

// While set, function parameters are written as the caller gave them (the live API).
bool g_verbatim_schema = false;

// Configuration fields sent beside `generationConfig` rather than inside it.
bool top_level_config(std::string_view f) {
  // generate_content_body uses this test twice, once to pick the fields written beside
  // `generationConfig` and once, negated, to pick those inside it. A field named here thus cannot
  // turn up in both places.
  return f == "system_instruction" || f == "safety_settings" || f == "tools" || f == "tool_config" ||
         f == "labels" || f == "cached_content" || f == "model_armor_config";
}

// The Python side of the RecordType at the same position. `index` and `names` are filled from
// RecordType::fields in its order, so names[n], fields[n] and the value n in `index` all speak of
// one field.
struct Built {
  nb::object cls;
  nb::dict index;  // field name -> position
  nb::list names;  // field names as Python texts, in order
};
// Kept for the life of the process (never destroyed after the interpreter is gone).
std::vector<Built>& g_built = *new std::vector<Built>();
// The keys are views of the name literals in record_types(), so they need no storage of their own.
// An empty map is also the sign that init_types has not run yet.
std::unordered_map<std::string_view, size_t> g_by_name;

// Turns a record name into the position shared by record_types() and g_built. The names come from
// this program's code and table, not from user input, so an unknown one is reported as a plain
// runtime_error.
size_t type_index(std::string_view name) {
  // The module is built on first import; the invokers reach its types by name before any
  // client exists, so a first look-up builds it.
  if (g_by_name.empty()) rt::py::import(kModule);
  auto it = g_by_name.find(name);
  if (it == g_by_name.end()) throw std::runtime_error("unknown Google record type " + std::string(name));
  return it->second;
}

// Reads a field from the instance's own dictionary, past the None defaults that init_types puts on
// the class. A field that was not set gives None, so callers treat "absent" and "None" alike.
// `name` must be the snake_case spelling that fill stores.
nb::object field_value(nb::handle obj, nb::handle name) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) throw nb::python_error();
  nb::object d = nb::steal(dict);
  // The result is a borrowed reference and may be null without an exception, which just means the
  // key is absent. It is turned into an owned reference in the return, while `d` still holds the
  // dictionary.
  PyObject* v = PyDict_GetItemWithError(d.ptr(), name.ptr());
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v ? nb::borrow(v) : nb::none();
}

// Declared ahead because the conversion is recursive: fill calls coerce, coerce calls make_record
// for a nested record, and make_record calls fill.
nb::object coerce(const Field& f, nb::handle value);

// Sets the fields of `self` (a record of type `i`) from `fields`.
void fill(size_t i, nb::handle self, nb::handle fields) {
  const RecordType& type = record_types()[i];
  Built& built = g_built[i];
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // `fields` must be a real dict, which plain_fields and the keyword arguments provide. It may be
  // the caller's own dict, so the loop only reads it.
  while (PyDict_Next(fields.ptr(), &pos, &k, &v)) {
    nb::object key = nb::borrow(k);
    PyObject* at = PyDict_GetItemWithError(built.index.ptr(), k);
    if (!at && PyErr_Occurred()) throw nb::python_error();
    // The name is tried as given first and respelled only if that fails, so `mimeType` finds
    // `mime_type`. `key` is replaced as well, since field_value looks for the snake spelling. If a
    // mapping holds both spellings, the one that comes later in it wins.
    if (!at && PyUnicode_Check(k)) {
      std::string snake = rt::json::snake_case(nb::cast<std::string_view>(key));
      key = nb::str(snake.data(), snake.size());
      at = PyDict_GetItemWithError(built.index.ptr(), key.ptr());
      if (!at && PyErr_Occurred()) throw nb::python_error();
    }
    // An unknown name is refused instead of dropped, so a misspelt option does not vanish from the
    // request unnoticed. Keys that are not texts end here too, as they skip the second try.
    if (!at)
      exceptions::providers::raise_unexpected_argument(
          type.name, k,
          "Unknown field " + rt::py::repr(nb::handle(k)) + " for " + type.name + "; its fields are: " +
              rt::py::str(nb::str(", ").attr("join")(built.names)) + ".");
    // `at` is the Python int that init_types stored in the index, the field's position in the
    // table row.
    const Field& f = type.fields[PyLong_AsSize_t(at)];
    // The generic setter places the value in the instance dictionary, where field_value looks for
    // it. coerce runs first, so a value of the wrong shape raises before this field is stored,
    // though fields earlier in the mapping are already set.
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), coerce(f, v).ptr()) < 0) throw nb::python_error();
  }
}

// Calls `dict(mapping)`, which gives a new dict with the same value objects: a copy of one level
// only.
nb::dict to_dict(nb::handle mapping) {
  PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

// Brings the accepted inputs to a dict of fields, trying the plain dict first, then other
// mappings, pydantic models and wire values. A dict is returned as the caller's own object, not a
// copy, so it must not be changed. An invalid object means the value is none of these, and the
// caller raises the error.
nb::object plain_fields(nb::handle value) {
  if (PyDict_Check(value.ptr())) return nb::borrow(value);
  if (rt::py::is_mapping(value)) return to_dict(value);
  static constinit rt::py::Once base_model{[] { return rt::py::lookup("pydantic.BaseModel"); }};
  if (nb::isinstance(value, *base_model))  // a record of google-genai itself
    return value.attr("model_dump")(nb::arg("exclude_none") = true);
  if (rt::json::WireValue* w = rt::json::as_wire(value)) return w->dump(true);
  return nb::object();
}

// The one way from a caller's value to a record of type `i`. A value that already is such a
// record, or of a subclass, comes back as the same object, so later changes to it are seen by both
// sides. Anything else is read as a mapping into a new record.
nb::object make_record(size_t i, nb::handle value) {
  const Built& built = g_built[i];
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(built.cls.ptr()) ||
      PyObject_IsInstance(value.ptr(), built.cls.ptr()) == 1)
    return nb::borrow(value);
  nb::object fields = plain_fields(value);
  if (!fields.is_valid())
    rt::py::raise_type_error(std::string(record_types()[i].name) + " expected a " + record_types()[i].name +
                             " or a mapping, not " + Py_TYPE(value.ptr())->tp_name);
  // Allocates the object without running `__init__`, because fill does the same work straight from
  // the dict. This way the keys need not pass through keyword arguments.
  nb::object obj = nb::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(built.cls.ptr()), 0));
  if (!obj.is_valid()) throw nb::python_error();
  fill(i, obj, fields);
  return obj;
}

// Only nested records are converted when a field is set. Enum texts, bytes, schemas and free data
// are kept as the caller's objects and take their wire form in write_value.
nb::object coerce(const Field& f, nb::handle value) {
  // None is let through for each kind, including Record and Records, and means the field is unset.
  if (value.is_none()) return nb::none();
  if (f.kind == K::Record) return make_record(type_index(f.type), value);
  if (f.kind == K::Records) {
    // A single mapping is refused here, since iterating over it would yield its keys. Inside the
    // list a None is not skipped: make_record raises a type error for it.
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
      rt::py::raise_type_error(std::string("field '") + f.name + "' expects a list, not " +
                               Py_TYPE(value.ptr())->tp_name);
    size_t i = type_index(f.type);
    // The record holds a new list, so appending to the caller's list later does not change the
    // record.
    nb::list out;
    for (nb::handle item : value) out.append(make_record(i, item));
    return out;
  }
  return nb::borrow(value);
}

// --- JSON --------------------------------------------------------------------------------

void write_value(const Field& f, nb::handle v, std::string& out);
void write_record(size_t i, nb::handle obj, std::string& out);

// Declared before kJson because the options hold its address, and it in turn passes kJson on for
// nested values.
bool write_other(nb::handle v, std::string& out, const rt::json::DumpOptions&);
// The separators carry no spaces, and live_setup_body relies on that: an empty object must be
// exactly the two characters `{}`. NaN and infinities are refused, as JSON has no number for them.
const rt::json::DumpOptions kJson{",", ":", false, rt::json::DumpOptions::NonFinite::Refuse, &write_other};

// Finds the table position of a value's exact type, or SIZE_MAX if it is not one of these records.
// An instance of a subclass is not matched here, unlike in make_record.
size_t record_type_of(nb::handle v) {
  for (size_t i = 0; i < g_built.size(); ++i)
    if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(g_built[i].cls.ptr())) return i;
  return SIZE_MAX;
}

// The dumper's hook for values that are not plain JSON types. Returning true means the text has
// been appended to `out`; false means nothing was written and the value is not one this hook
// knows. It lets records and bytes sit at any depth inside the caller's data.
bool write_other(nb::handle v, std::string& out, const rt::json::DumpOptions&) {
  if (size_t i = record_type_of(v); i != SIZE_MAX) {
    write_record(i, v, out);
    return true;
  }
  if (PyBytes_Check(v.ptr())) {
    std::string_view raw(PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr())));
    // The URL-safe alphabet has `-` and `_` where the standard one has `+` and `/`: the bytes fb
    // ff begin with `-_` instead of `+/`. The encoded text goes through dumps to gain its quotes.
    out += rt::json::dumps(nb::str(rt::base::codec::base64_encode_urlsafe(raw).c_str()), kJson);
    return true;
  }
  if (rt::json::WireValue* w = rt::json::as_wire(v)) {
    out += rt::json::dumps(w->dump(true), kJson);
    return true;
  }
  static constinit rt::py::Once base_model{[] { return rt::py::lookup("pydantic.BaseModel"); }};
  if (nb::isinstance(v, *base_model)) {
    // The "json" mode makes pydantic turn dates, enums and the like into JSON values itself, so
    // the second dumps meets plain data.
    out += rt::json::dumps(v.attr("model_dump")(nb::arg("mode") = "json", nb::arg("exclude_none") = true), kJson);
    return true;
  }
  return false;
}

// Copies dicts and lists at each depth with the text keys respelled and the values left alone:
// `{"voice_name": "a_b"}` becomes `{"voiceName": "a_b"}`. A caller's own keys would be respelled
// too, so fields with free-form keys belong under Data, not Generic.
nb::object camelized(nb::handle v) {
  if (PyDict_Check(v.ptr())) {
    nb::dict out;
    PyObject *k, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v.ptr(), &pos, &k, &item)) {
      if (PyUnicode_Check(k)) {
        std::string camel = rt::json::camel_case(nb::cast<std::string_view>(nb::handle(k)));
        out[nb::str(camel.data(), camel.size())] = camelized(item);
      } else {
        out[k] = camelized(item);
      }
    }
    return out;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    nb::list out;
    for (nb::handle item : v) out.append(camelized(item));
    return out;
  }
  static constinit rt::py::Once base_model{[] { return rt::py::lookup("pydantic.BaseModel"); }};
  // This module's records are returned untouched, because write_other later writes them by their
  // table row. Other pydantic models are dumped first and then respelled, as their dumped keys are
  // field names.
  if (record_type_of(v) == SIZE_MAX && nb::isinstance(v, *base_model))
    return camelized(v.attr("model_dump")(nb::arg("mode") = "json", nb::arg("exclude_none") = true));
  return nb::borrow(v);
}

std::string upper_text(nb::handle v) {
  nb::object value = nb::borrow(v);
  static constinit rt::py::Once enum_type{[] { return rt::py::lookup("enum.Enum"); }};
  // The text of a plain Enum member is `Class.MEMBER`, so the member's value is taken before the
  // conversion to text.
  if (nb::isinstance(value, *enum_type)) value = value.attr("value");
  std::string s = rt::py::str(value);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // the bytes of non-ASCII UTF-8 text are where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The service's schema form of a JSON schema, on a copy: `$defs` inlined, snake
// spellings respelled, a null alternative as `nullable`, a lone `const` as `enum`,
// `propertyOrdering` added, types upper-cased.
nb::object service_schema(nb::handle schema, nb::handle defs, std::vector<std::string>& refs,
                          bool root = false) {
  // A schema need not be an object: JSON Schema also allows `true` and `false`. Such values pass
  // through unchanged.
  if (!PyDict_Check(schema.ptr())) {
    if (!rt::py::is_mapping(schema)) return nb::borrow(schema);
    return service_schema(to_dict(schema), defs, refs);
  }
  nb::dict s = nb::borrow<nb::dict>(schema);
  nb::object local_defs = nb::borrow(defs);
  // Definitions are handed down to nested schemas; a subschema with its own `$defs` uses those in
  // place of the outer ones from here down.
  if (s.contains("$defs")) local_defs = s["$defs"];
  if (s.contains("$ref") && PyUnicode_Check(nb::object(s["$ref"]).ptr())) {
    std::string ref = nb::cast<std::string>(s["$ref"]);
    // Only the last path segment counts: `#/$defs/Item` gives `Item`. Without a slash, rfind
    // returns npos, and npos + 1 wraps to 0, so the whole text is the name.
    std::string name = ref.substr(ref.rfind('/') + 1);
    // `refs` is the stack of definitions being inlined at this moment, not of those seen so far. A
    // Node whose items refer to Node again is refused, since inlining it would not end. Two
    // properties that both refer to Address are fine, because the name is popped after the first.
    if (std::find(refs.begin(), refs.end(), name) != refs.end())
      rt::py::raise_value_error("The response schema refers to " + rt::py::quoted(name) +
                                " recursively, which the service cannot take.");
    if (!local_defs.is_none() && PyDict_Check(local_defs.ptr()) && nb::borrow<nb::dict>(local_defs).contains(name.c_str())) {
      refs.push_back(name);
      nb::object inlined = service_schema(nb::borrow<nb::dict>(local_defs)[name.c_str()], local_defs, refs);
      refs.pop_back();
      return inlined;
    }
  }
  // The result is collected in a new dict, so the caller's schema, which may be shared between
  // requests, stays as it was.
  nb::dict out;
  bool nullable = false;
  for (auto [k, v] : s) {
    std::string key = rt::json::camel_case(nb::cast<std::string_view>(k));
    // Neither key is copied: the definitions were picked up in `local_defs` above, and a reference
    // that could be resolved has already returned.
    if (key == "$defs" || key == "$ref") continue;
    if (key == "properties" && PyDict_Check(v.ptr())) {
      nb::dict props;
      // The keys of `properties` are the caller's own names and stay as they are, even in snake
      // case; only the subschemas under them are converted.
      for (auto [name, sub] : nb::borrow<nb::dict>(v)) props[name] = service_schema(sub, local_defs, refs);
      out["properties"] = props;
    } else if (key == "items" || key == "additionalProperties") {
      // `additionalProperties` is often just true or false, so only a dict is converted.
      out[key.c_str()] = PyDict_Check(v.ptr()) ? service_schema(v, local_defs, refs) : nb::borrow(v);
    } else if (key == "anyOf" && PyList_Check(v.ptr())) {
      nb::list kept;
      for (nb::handle alt : v) {
        nb::object converted = service_schema(alt, local_defs, refs);
        // Only an alternative that is nothing but the null type is taken out. The comparison is
        // with "NULL" because the alternative has been converted, and so upper-cased, already.
        if (PyDict_Check(converted.ptr()) && nb::len(converted) == 1 &&
            nb::borrow<nb::dict>(converted).contains("type") &&
            rt::py::str(nb::borrow<nb::dict>(converted)["type"]) == "NULL") {
          nullable = true;
          continue;
        }
        kept.append(converted);
      }
      // With one alternative left, the choice is dissolved into the schema itself: `anyOf` of
      // string and null ends as `"type": "STRING"` with `"nullable": true`. Members of the outer
      // schema win over the alternative's: earlier ones through the check below, later ones by
      // overwriting.
      if (nb::len(kept) == 1 && PyDict_Check(nb::object(kept[0]).ptr())) {
        for (auto [ik, iv] : nb::borrow<nb::dict>(kept[0]))
          if (!out.contains(ik)) out[ik] = iv;
      } else {
        out["anyOf"] = kept;
      }
    } else if (key == "type") {
      // JSON Schema allows a list of types. `["string", "null"]` becomes the type STRING with
      // `nullable`, while `["string", "integer"]` becomes an `anyOf` of `{"type": "STRING"}` and
      // `{"type": "INTEGER"}`.
      if (PyList_Check(v.ptr())) {
        nb::list types;
        for (nb::handle t : v) {
          std::string u = upper_text(t);
          if (u == "NULL") nullable = true;
          else types.append(nb::str(u.c_str()));
        }
        if (nb::len(types) == 1) out["type"] = types[0];
        else {
          nb::list alts;
          for (nb::handle t : types) {
            nb::dict alt;
            alt["type"] = t;
            alts.append(alt);
          }
          out["anyOf"] = alts;
        }
      } else {
        out["type"] = nb::str(upper_text(v).c_str());
      }
    } else if (key == "const") {
      // A constant is the same as a choice of one: `"const": "a"` becomes `"enum": ["a"]`. If the
      // schema has an `enum` of its own, that one is kept and the constant is dropped.
      if (!s.contains("enum")) {
        nb::list e;
        e.append(v);
        out["enum"] = e;
      }
    } else {
      out[key.c_str()] = v;
    }
  }
  // Set after the loop, because a null can be found under `anyOf` or under `type`, wherever these
  // stand in the schema.
  if (nullable) out["nullable"] = true;
  // Only the outermost schema gets an ordering, in the order in which its properties were
  // declared. An ordering given by the caller is left alone.
  if (root && out.contains("properties") && !out.contains("propertyOrdering")) {
    nb::list order;
    for (nb::handle name : nb::borrow<nb::dict>(out["properties"]).keys()) order.append(name);
    out["propertyOrdering"] = order;
  }
  return out;
}

void write_schema(nb::handle v, std::string& out) {
  nb::object schema = nb::borrow(v);
  // A pydantic model class, as opposed to an instance, can stand for its schema. The test goes by
  // the method's presence, so any class offering `model_json_schema` will do.
  if (PyType_Check(v.ptr()) && nb::hasattr(v, "model_json_schema")) schema = v.attr("model_json_schema")();
  std::vector<std::string> refs;
  out += rt::json::dumps(service_schema(schema, nb::none(), refs, true), kJson);
}

// Gives the same JSON as a Content record with one text part, with `parts` before `role` as in the
// table, without building the two records.
void write_text_content(nb::handle text, std::string& out) {
  out += "{\"parts\":[{\"text\":";
  out += rt::json::dumps(text, kJson);
  out += "}],\"role\":\"user\"}";
}

// Appends the JSON of one field's value. Callers leave out None and Skip fields beforehand,
// because the key is already in `out` by the time this runs.
void write_value(const Field& f, nb::handle v, std::string& out) {
  switch (f.kind) {
    case K::Scalar:
    case K::Data:
      out += rt::json::dumps(v, kJson);
      return;
    case K::Enum: {
      // Some enum fields hold several values, such as the `response_modalities` of a live session,
      // so each list item is upper-cased separately.
      if (PyList_Check(v.ptr())) {
        nb::list items;
        for (nb::handle item : v) items.append(nb::str(upper_text(item).c_str()));
        out += rt::json::dumps(items, kJson);
      } else {
        out += rt::json::dumps(nb::str(upper_text(v).c_str()), kJson);
      }
      return;
    }
    case K::Bytes:
      out += rt::json::dumps(v, kJson);  // bytes through write_other, texts as given
      return;
    case K::Generic:
      out += rt::json::dumps(camelized(v), kJson);
      return;
    case K::Record:
      write_record(type_index(f.type), v, out);
      return;
    case K::Records: {
      size_t i = type_index(f.type);
      out += '[';
      bool first = true;
      for (nb::handle item : v) {
        if (!first) out += ',';
        first = false;
        write_record(i, item, out);
      }
      out += ']';
      return;
    }
    case K::Schema:
      // Both branches serve the same table kind. The flag is on only while live_setup_body runs,
      // so the same tools give converted schemas in one request and the caller's own in the other.
      if (g_verbatim_schema) out += rt::json::dumps(v, kJson);
      else write_schema(v, out);
      return;
    case K::ContentUnion:
      if (PyUnicode_Check(v.ptr())) write_text_content(v, out);
      else write_record(type_index("Content"), v, out);
      return;
    // Nothing can be written for this kind. A caller that had already written the key would leave
    // it without a value and spoil the JSON, which is why the field loops test for Skip first.
    case K::Skip:
      return;
  }
}

// Writes the separating comma, the key and the colon. `first` is true only while the open object
// has no members yet and is cleared here, so callers can also read it to learn whether anything
// was written. The names come from the table and need no escaping.
void write_key(std::string& out, const char* snake, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += rt::json::camel_case(snake);
  out += "\":";
}

// Writes members without the surrounding braces, so that callers can add to an object they have
// opened themselves. `obj` must already be a record of type `i`. With `keep` given, only the
// fields for which it returns `keep_if` are written.
void write_fields(size_t i, nb::handle obj, std::string& out, bool& first,
                  bool (*keep)(std::string_view) = nullptr, bool keep_if = true) {
  const RecordType& type = record_types()[i];
  const Built& built = g_built[i];
  for (size_t n = 0; n < type.fields.size(); ++n) {
    const Field& f = type.fields[n];
    if (f.kind == K::Skip) continue;
    if (keep && keep(f.name) != keep_if) continue;
    nb::object v = field_value(obj, built.names[n]);
    // Unset fields are left out altogether, so an explicit None in a record cannot be used to send
    // a JSON null.
    if (v.is_none()) continue;
    write_key(out, f.name, first);
    write_value(f, v, out);
  }
}

// Goes through make_record once more, so it takes a mapping as well as a record; this covers
// nested values assigned to an attribute after construction. A record with no fields set is
// written as `{}`, which is how `codeExecution` is switched on.
void write_record(size_t i, nb::handle value, std::string& out) {
  nb::object obj = make_record(i, value);
  out += '{';
  bool first = true;
  write_fields(i, obj, out, first);
  out += '}';
}

// Accepts one content or a list of them and writes an array in both cases: "hi" and ["hi"] give
// the same JSON. A dict counts as one Content.
void write_contents(nb::handle contents, std::string& out) {
  size_t content = type_index("Content");
  auto one = [&](nb::handle c) {
    if (PyUnicode_Check(c.ptr())) write_text_content(c, out);
    else write_record(content, c, out);
  };
  out += '[';
  if (PyList_Check(contents.ptr()) || PyTuple_Check(contents.ptr())) {
    bool first = true;
    for (nb::handle c : contents) {
      if (!first) out += ',';
      first = false;
      one(c);
    }
  } else {
    one(contents);
  }
  out += ']';
}

// The tools as the service takes them: function declarations gathered into one tool of
// their own after the other tools, whose remaining fields stay in place.
void write_tools(nb::handle tools, std::string& out) {
  // For example, `[{function_declarations: [f]}, {google_search: {}}]` is written as
  // `[{"googleSearch":{}},{"functionDeclarations":[f]}]`. Declarations from several tools keep
  // their order in the gathered list.
  size_t tool = type_index("Tool");
  nb::str declarations("function_declarations");
  nb::list functions;
  out += '[';
  bool first = true;
  for (nb::handle item : tools) {
    nb::object t = make_record(tool, item);
    nb::object fns = field_value(t, declarations);
    if (!fns.is_none())
      for (nb::handle fn : fns) functions.append(fn);
    // Each tool is written into a buffer of its own, because only afterwards is it known whether
    // anything remains of it without its declarations.
    std::string one = "{";
    bool inner_first = true;
    write_fields(tool, t, one, inner_first,
                 [](std::string_view f) { return f == "function_declarations"; }, false);
    one += '}';
    // The flag is still true if write_fields wrote no member. Such a tool is dropped, since an
    // empty object would remain in the array.
    if (inner_first) continue;  // only declarations
    if (!first) out += ',';
    first = false;
    out += one;
  }
  if (nb::len(functions)) {
    if (!first) out += ',';
    out += "{\"functionDeclarations\":";
    // A field made up on the spot, so that the gathered list is written by the same Records branch
    // as one taken from the table.
    write_value(Field{"function_declarations", K::Records, "FunctionDeclaration"}, functions, out);
    out += '}';
  }
  out += ']';
}

// --- the Python surface ---------------------------------------------------------------------

void record_init(size_t i, nb::handle self, nb::kwargs kwargs) { fill(i, self, kwargs); }

nb::object dump_value(nb::handle v, bool exclude_none);

// The keys are the snake_case field names, and fields the service is not sent are included.
// Without `exclude_none` the result has a key for each field of the type.
nb::dict record_dump(size_t i, nb::handle self, bool exclude_none) {
  nb::dict out;
  const Built& built = g_built[i];
  for (nb::handle name : built.names) {
    nb::object v = field_value(self, name);
    if (v.is_none() && exclude_none) continue;
    out[name] = dump_value(v, exclude_none);
  }
  return out;
}

// Follows records and lists only. Other values, dicts among them, are handed out as the record's
// own objects, so a change to them in the dump changes the record too.
nb::object dump_value(nb::handle v, bool exclude_none) {
  if (size_t i = record_type_of(v); i != SIZE_MAX) return record_dump(i, v, exclude_none);
  if (PyList_Check(v.ptr())) {
    nb::list out;
    for (nb::handle item : v) out.append(dump_value(item, exclude_none));
    return out;
  }
  return nb::borrow(v);
}

// Shows only the fields that are set, in table order, as in `Part(text='hi')`.
std::string record_repr(size_t i, nb::handle self) {
  std::string s = std::string(record_types()[i].name) + "(";
  bool first = true;
  for (nb::handle name : g_built[i].names) {
    nb::object v = field_value(self, name);
    if (v.is_none()) continue;
    if (!first) s += ", ";
    first = false;
    s += rt::py::str(name) + "=" + rt::py::repr(v);
  }
  return s + ")";
}

// Builds the inner record and wraps it in a Part under `field`, which must be the Part field whose
// table type is `type`.
nb::object part_of(const char* field, const char* type, nb::dict fields) {
  nb::dict part;
  part[field] = make_record(type_index(type), fields);
  return make_record(type_index("Part"), part);
}

// Adds the keyword-only shortcuts to the Part class. They go through make_record like any other
// input, so they follow the same rules as a Part built from a mapping. The lambdas look up their
// types when called, by which time the classes exist.
void add_part_constructors(rt::py::ClassBuilder& b) {
  b.staticmethod("from_text", [](nb::object text) {
    nb::dict f;
    f["text"] = text;
    return make_record(type_index("Part"), f);
  }, nb::kw_only(), nb::arg("text"), "A text part.");
  b.staticmethod("from_bytes", [](nb::object data, nb::object mime_type) {
    nb::dict f;
    f["data"] = data;
    f["mime_type"] = mime_type;
    return part_of("inline_data", "Blob", f);
  }, nb::kw_only(), nb::arg("data"), nb::arg("mime_type"), "An inline-data part.");
  b.staticmethod("from_uri", [](nb::object file_uri, nb::object mime_type) {
    nb::dict f;
    f["file_uri"] = file_uri;
    if (!mime_type.is_none()) f["mime_type"] = mime_type;
    return part_of("file_data", "FileData", f);
  }, nb::kw_only(), nb::arg("file_uri"), nb::arg("mime_type").none() = nb::none(), "A file-data part.");
  b.staticmethod("from_function_call", [](nb::object name, nb::object args) {
    nb::dict f;
    f["name"] = name;
    f["args"] = args;
    return part_of("function_call", "FunctionCall", f);
  }, nb::kw_only(), nb::arg("name"), nb::arg("args"), "A function-call part.");
  b.staticmethod("from_function_response", [](nb::object name, nb::object response, nb::object parts) {
    nb::dict f;
    f["name"] = name;
    f["response"] = response;
    if (!parts.is_none()) f["parts"] = parts;
    return part_of("function_response", "FunctionResponse", f);
  }, nb::kw_only(), nb::arg("name"), nb::arg("response"), nb::arg("parts").none() = nb::none(),
     "A function-response part.");
}

}  // namespace

// The handle is borrowed from g_built, which is not destroyed, so the caller need not hold a
// reference.
nb::handle record_class(std::string_view name) { return g_built[type_index(name)].cls; }

nb::object as_record(std::string_view name, nb::handle value) { return make_record(type_index(name), value); }

// Writes `contents` first, then the fields that belong beside `generationConfig`, then that object
// with the rest. A None config leaves just the contents.
std::string generate_content_body(nb::handle contents, nb::handle config, bool vertex) {
  std::string out = "{\"contents\":";
  write_contents(contents, out);
  if (!config.is_none()) {
    size_t i = type_index("GenerateContentConfig");
    nb::object cfg = make_record(i, config);
    const RecordType& type = record_types()[i];
    const Built& built = g_built[i];
    // Not true, because `contents` already stands in the object and the next key needs a comma.
    bool first = false;
    for (size_t n = 0; n < type.fields.size(); ++n) {
      const Field& f = type.fields[n];
      // `labels` is sent only when `vertex` is set. Otherwise it is dropped entirely: the second
      // pass below leaves it out too, as it still counts as a top-level field.
      if (!top_level_config(f.name) || (!vertex && std::string_view(f.name) == "labels")) continue;
      nb::object v = field_value(cfg, built.names[n]);
      if (v.is_none()) continue;
      write_key(out, f.name, first);
      if (f.kind == K::Records && std::string_view(f.name) == "tools") write_tools(v, out);
      else write_value(f, v, out);
    }
    // Collected separately so that the key can be left out when no generation option is set.
    std::string generation = "{";
    bool gen_first = true;
    write_fields(i, cfg, generation, gen_first, &top_level_config, false);
    if (!gen_first) {
      out += ",\"generationConfig\":";
      out += generation;
      out += '}';
    }
  }
  out += '}';
  return out;
}

// Builds the first message of a live session. Each set field goes either into the setup itself or
// into its `generationConfig`, which also takes in the caller's own `generation_config` object.
std::string live_setup_body(const std::string& model, nb::handle config) {
  std::string out = "{\"setup\":{\"model\":";
  out += rt::json::dumps(nb::str(model.c_str()), kJson);
  if (!config.is_none()) {
    size_t i = type_index("LiveConnectConfig");
    nb::object cfg = make_record(i, config);
    const RecordType& type = record_types()[i];
    const Built& built = g_built[i];
    std::string generation = "{";
    bool gen_first = true;
    nb::object given = field_value(cfg, nb::str("generation_config"));
    if (!given.is_none()) {
      std::string g = rt::json::dumps(camelized(given), kJson);
      // An empty object is the two characters `{}`. Anything longer has members, which are moved
      // over without their braces: `{"topK":4}` adds `"topK":4`, and the next field then starts
      // with a comma.
      if (g.size() > 2) {
        generation.append(g, 1, g.size() - 2);
        gen_first = false;
      }
    }
    // The destructor clears the flag when this block ends, also when a writer throws. Otherwise
    // one bad config would leave later requests with unconverted schemas.
    struct Verbatim {
      Verbatim() { g_verbatim_schema = true; }
      ~Verbatim() { g_verbatim_schema = false; }
    } verbatim;
    bool first = false;
    for (size_t n = 0; n < type.fields.size(); ++n) {
      const Field& f = type.fields[n];
      std::string_view name = f.name;
      if (f.kind == K::Skip || name == "generation_config") continue;
      nb::object v = field_value(cfg, built.names[n]);
      if (v.is_none()) continue;
      bool inner = live_generation_field(name);
      // `inner` must choose the buffer and its comma flag together; pairing one object's flag with
      // the other's text would misplace the commas.
      write_key(inner ? generation : out, f.name, inner ? gen_first : first);
      // `tools` is not a live generation field, so its array belongs in `out`, the buffer that
      // received its key.
      if (name == "tools") write_tools(v, out);
      else write_value(f, v, inner ? generation : out);
    }
    if (!gen_first) {
      out += ",\"generationConfig\":";
      out += generation;
      out += '}';
    }
  }
  // Closes the setup object and the object around it.
  out += "}}";
  return out;
}

// The value is required here: None raises a type error in make_record. record_body is the variant
// that takes None.
std::string record_json(std::string_view name, nb::handle value) {
  std::string out;
  write_record(type_index(name), value, out);
  return out;
}

std::string count_tokens_body(nb::handle contents) {
  std::string out = "{\"contents\":";
  write_contents(contents, out);
  out += '}';
  return out;
}

// Gives `{"file":{}}` when there is no config or none of its sendable fields is set.
std::string upload_start_body(nb::handle config) {
  std::string out = "{\"file\":{";
  bool first = true;
  if (!config.is_none()) {
    size_t i = type_index("UploadFileConfig");
    write_fields(i, make_record(i, config), out, first);
  }
  out += "}}";
  return out;
}

namespace {

// A scalar member of a reply as the library reads it (kTime, kInt): validated as the
// library's records validate it; a value it refuses is the provider's fault.
nb::object read_as(const char* as, std::string_view camel, Element m) {
  // pydantic's adapters do the reading, in their lenient mode: the text "1024" becomes the int
  // 1024, and an RFC 3339 text becomes a datetime with its offset.
  static constinit rt::py::Once time{[] {
    return nb::object(rt::py::lookup("pydantic.TypeAdapter")(rt::py::lookup("datetime.datetime")));
  }};
  static constinit rt::py::Once integer{[] {
    return nb::object(rt::py::lookup("pydantic.TypeAdapter")(rt::py::lookup("builtins.int")));
  }};
  nb::object value = rt::json::to_python(m);
  bool is_time = as == kTime;
  // These are turned away first because pydantic would accept some of them: `true` would be read
  // as the integer 1, and a bare number as a timestamp.
  if (m.is_bool() || m.is_object() || m.is_array() || (is_time && !m.is_string()))
    exceptions::providers::raise_unusable_reply(
        std::string("The provider's reply holds a value at `") + std::string(camel) + "` where " +
            (is_time ? "a date-time" : "an integer") + " belongs",
        rt::json::dumps(value));
  try {
    return (is_time ? *time : *integer).attr("validate_python")(value);
  } catch (nb::python_error& e) {
    // pydantic's ValidationError is a ValueError and leads to the error below. Any other
    // exception, such as a KeyboardInterrupt, is passed on as it is.
    if (!e.matches(PyExc_ValueError)) throw;
  }
  exceptions::providers::raise_unusable_reply(
      std::string("The provider's reply holds a value at `") + std::string(camel) + "` where " +
          (is_time ? "a date-time" : "an integer") + " belongs",
      rt::json::dumps(value));
}

}  // namespace

namespace {

// The JSON type google-genai's reply type gives a member read as it comes (a text, unless
// named otherwise); none for the caller's own data of any shape.
std::optional<JsonType> reply_type(const Field& f) {
  // The answer depends on the kind first and on a few member names second. A scalar without a case
  // of its own is expected to be a text, so a new numeric or boolean reply field needs one here.
  std::string_view n = f.name;
  switch (f.kind) {
    case K::Record: return JsonType::Object;
    case K::Records: return JsonType::Array;
    case K::Data: return n == "details" ? JsonType::Array : JsonType::Object;
    case K::Scalar:
      if (f.type) return std::nullopt;  // read_as checks these
      if (n == "code") return JsonType::Integer;
      if (n == "done") return JsonType::Bool;
      if (n == "details") return JsonType::Array;
      return JsonType::Text;
    default: return std::nullopt;
  }
}

}  // namespace

// Reads a reply object into a dict with a key for each field of the type, None where the member is
// missing or null; members the table does not name are ignored. With a `path`, members are also
// checked against reply_type and errors name the place; an empty path is the top of the reply.
// Without one, only the kTime and kInt scalars are checked.
nb::dict dump_as(std::string_view type, Element e, std::optional<std::string_view> path) {
  size_t i = type_index(type);
  nb::dict out;
  for (const Field& f : record_types()[i].fields) {
    std::string camel = rt::json::camel_case(f.name);
    // Indexing is tried only on an object. Otherwise an error of the same result type stands in,
    // so each field comes out as None instead of this code failing.
    auto member = e.is_object() ? e[camel] : decltype(e[camel])(simdjson::INCORRECT_TYPE);
    nb::object v = nb::none();
    if (!member.error()) {
      Element m = member.value_unsafe();
      std::string at;
      if (path) {
        // The place grows with each level: `code` inside `error` is reported as `error.code`.
        at = path->empty() ? camel : std::string(*path) + "." + camel;
        if (auto want = reply_type(f); want && !m.is_null() && !is_of(m, *want)) raise_wrong_type(at, *want, m);
        // A status's details are objects (each an "@type" and its fields).
        if (std::string_view(f.name) == "details" && m.is_array()) each_item(m, at, JsonType::Object, [](Element) {});
      }
      // A single nested record is read by its own table row, which gives snake_case keys. Lists of
      // records take the last branch and keep the reply's camelCase keys, which fill respells when
      // a record is made from them.
      if (f.kind == K::Record && m.is_object())
        v = path ? dump_as(f.type, m, std::string_view(at)) : dump_as(f.type, m);
      else if (f.kind == K::Scalar && f.type && !m.is_null()) v = read_as(f.type, camel, m);
      else if (!m.is_null()) v = rt::json::to_python(m);
    }
    out[f.name] = v;
  }
  return out;
}

// Reads the reply with dump_as and builds a record from what is present. None values are dropped
// at this level only; nested dicts may still hold them, and coerce accepts that.
nb::object record_from(std::string_view type, Element e, std::optional<std::string_view> path) {
  nb::dict given;
  for (auto [k, v] : dump_as(type, e, path))
    if (!v.is_none()) given[k] = v;
  return make_record(type_index(type), given);
}

nb::object file_record(Element e, std::optional<std::string_view> path) { return record_from("File", e, path); }

// Like record_json, but a None config gives `{}`, and the value must be a config record or a
// mapping for one.
std::string record_body(std::string_view type, nb::handle config) {
  std::string out = "{";
  bool first = true;
  if (!config.is_none()) {
    size_t i = type_index(type);
    write_fields(i, make_record(i, config), out, first);
  }
  out += '}';
  return out;
}

// Adds the config's members to an object the caller has opened and will close. `first` is the
// caller's comma flag and comes back false if anything was written.
void write_batch_fields(nb::handle config, std::string& out, bool& first) {
  if (config.is_none()) return;
  size_t i = type_index("CreateBatchJobConfig");
  write_fields(i, make_record(i, config), out, first);
}

nb::object reply(const DocRef& doc, Element e) { return rt::json::snake_wire_value(doc, e); }

// Builds the Python classes from the table, then the enumerations, and publishes them in the types
// module. The methods capture the position `i` by value and look up the table and g_built when
// called, so a class may refer to a type that is built later in the loop.
void init_types() {
  nb::module_ m = rt::py::define_module(kTypesModule, "The request and reply records of Google Gen AI.");
  const auto& all = record_types();
  // Sized once before any class exists, so the references to its elements taken elsewhere are not
  // invalidated by growth.
  g_built.resize(all.size());
  std::vector<std::string_view> names;
  for (size_t i = 0; i < all.size(); ++i) {
    const RecordType& type = all[i];
    g_by_name.emplace(type.name, i);
    rt::py::ClassBuilder b(type.name, kTypesModule);
    b.doc(type.doc);
    nb::list field_names;
    for (const Field& f : type.fields) {
      // The class-level None makes an unset field readable as an attribute. It is not stored in
      // the instance, so field_value reports the same None by a different way.
      b.attr(f.name, nb::none());
      field_names.append(nb::str(f.name));
    }
    b.method("__init__", [i](nb::handle self, nb::kwargs kwargs) { record_init(i, self, kwargs); },
             nb::arg("self"), nb::arg("kwargs"));
    b.method("model_dump", [i](nb::handle self, nb::handle, bool exclude_none) {
               return record_dump(i, self, exclude_none);
             }, nb::arg("self"), nb::kw_only(), nb::arg("mode") = "python",
             nb::arg("exclude_none") = false, "The fields as a mapping, nested records as mappings.");
    b.classmethod("model_validate", [i](nb::handle, nb::handle value) { return make_record(i, value); },
                  nb::arg("cls"), nb::arg("value"), "A record from a mapping (snake or camel case keys).");
    b.method("__repr__", [i](nb::handle self) { return record_repr(i, self); }, nb::arg("self"));
    // Only records of the same exact type are compared; for others NotImplemented lets Python ask
    // the other operand. Since None values are left out of both dumps, a field set to None equals
    // one that was not set.
    b.method("__eq__", [i](nb::handle self, nb::handle other) -> nb::object {
               if (record_type_of(other) != i) return nb::borrow(Py_NotImplemented);
               return nb::bool_(record_dump(i, self, true).equal(record_dump(i, other, true)));
             }, nb::arg("self"), nb::arg("other"));
    // Records can be changed and compare by value, so a stable hash is not possible. With None
    // here, Python raises a TypeError when one is used as a dict key or set member.
    b.attr("__hash__", nb::none());
    b.attr("model_fields", field_names);
    // This has to come before build, which turns the collected members into the class.
    if (std::string_view(type.name) == "Part") add_part_constructors(b);
    g_built[i].cls = b.build();
    m.attr(type.name) = g_built[i].cls;
    nb::dict index;
    // The number stored is the position in the table row, which fill uses to find the Field again.
    for (size_t n = 0; n < type.fields.size(); ++n) index[nb::str(type.fields[n].name)] = nb::int_(n);
    g_built[i].index = index;
    g_built[i].names = field_names;
    names.push_back(type.name);
  }
  // Each member's value is its name, as the service spells the states.
  nb::list members;
  for (const char* n : {"STATE_UNSPECIFIED", "PROCESSING", "ACTIVE", "FAILED"}) members.append(nb::make_tuple(n, n));
  // Members of a StrEnum are texts themselves, so a state read from a reply as plain text can be
  // compared with them directly: "ACTIVE" equals FileState.ACTIVE.
  m.attr("FileState") = rt::py::lookup("enum.StrEnum")("FileState", members, nb::arg("module") = kTypesModule);
  names.push_back("FileState");
  // Enumerations whose values are the wire texts.
  auto wire_enum = [&](const char* name, std::initializer_list<const char*> values) {
    nb::list ms;
    for (const char* n : values) ms.append(nb::make_tuple(n, n));
    m.attr(name) = rt::py::lookup("enum.StrEnum")(name, ms, nb::arg("module") = kTypesModule);
    names.push_back(name);
  };
  // These values must match the service's spelling letter for letter, since they are compared with
  // texts from replies or sent as given by upper_text.
  wire_enum("JobState", {"JOB_STATE_UNSPECIFIED", "JOB_STATE_QUEUED", "JOB_STATE_PENDING", "JOB_STATE_RUNNING",
                         "JOB_STATE_SUCCEEDED", "JOB_STATE_FAILED", "JOB_STATE_CANCELLING", "JOB_STATE_CANCELLED",
                         "JOB_STATE_PAUSED", "JOB_STATE_EXPIRED", "JOB_STATE_UPDATING",
                         "JOB_STATE_PARTIALLY_SUCCEEDED"});
  wire_enum("Behavior", {"UNSPECIFIED", "BLOCKING", "NON_BLOCKING"});
  wire_enum("FunctionResponseScheduling", {"SCHEDULING_UNSPECIFIED", "SILENT", "WHEN_IDLE", "INTERRUPT"});
  // The views in `names` point to literals, from the table and the calls above, so they are still
  // valid here.
  nb::list all_names;
  for (auto n : names) all_names.append(nb::str(n.data(), n.size()));
  m.attr("__all__") = all_names;
}

}  // namespace inference::providers::google
