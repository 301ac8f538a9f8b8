// Canonical content parts and their JSON text.
#include <array>

#include "inference/observability/lm_trace_content.h"
#include "inference/observability/vocabulary.h"
#include "rt/base/codec/base64.h"
#include "rt/base/url.h"
#include "rt/json/dumps.h"

namespace inference::observability::trace_content {
namespace {

// Turns records of the data model into plain dicts, and those dicts into compact JSON with no
// spaces after commas or colons and with non-finite numbers written as null. The setter picks a
// formatter by testing a record with is(), then passes the dict to serialize(), which alone turns
// content into text and compares its length with the limit. format_attachment() also measures its
// part beforehand, so that large bytes are refused before they are encoded. The only state shared
// between calls is the class cache inside kind().
constexpr rt::json::DumpOptions kCanonical{",", ":", false, rt::json::DumpOptions::NonFinite::Null};

// The view points into a buffer owned by the Python string, so it is valid only while that string
// lives. Text that has no UTF-8 form, such as a lone surrogate, raises.
std::string_view utf8(nb::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<size_t>(size)};
}

// The text of a text field; an absent one is empty.
std::string text_field(nb::handle obj, const char* name) {
  nb::object value = obj.attr(name);
  if (value.is_none()) return {};
  if (!PyUnicode_Check(value.ptr()))
    rt::py::raise_type_error(std::string(name) + " must be a text, not " +
                             Py_TYPE(value.ptr())->tp_name);
  // Copied, because the view would dangle once `value` is released on return.
  return std::string(utf8(value));
}

const char* modality(std::string_view mime_type) {
  // Without a slash, find() gives npos and the whole text is compared. The match is exact and
  // case-sensitive.
  std::string_view major = mime_type.substr(0, mime_type.find('/'));
  for (const char* specific : {output_type::kImage, output_type::kAudio, output_type::kVideo})
    if (major == specific) return specific;
  return output_type::kDocument;
}

nb::str str(std::string_view text) { return nb::str(text.data(), text.size()); }

}  // namespace

// None means no limit. An integer too large for long long, such as 2**70, also gives no limit,
// while -2**70 becomes -1, which even an empty text exceeds.
Limit limit_of(nb::handle max_attribute_bytes) {
  if (max_attribute_bytes.is_none()) return std::nullopt;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(max_attribute_bytes.ptr(), &overflow);
  // -1 is a legal value as well as the error result, so only a pending Python error marks a
  // failure.
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow > 0) return std::nullopt;  // more bytes than any text can hold
  if (overflow < 0) return -1;
  return value;
}

std::string serialize(nb::handle content, Limit limit) {
  std::string text = rt::json::dumps(content, kCanonical);
  // The limit counts UTF-8 bytes, not characters, and is inclusive: with a limit of 100, a text of
  // 100 bytes passes and one of 101 raises.
  if (limit && static_cast<long long>(text.size()) > *limit)
    rt::py::raise_value_error(kSizeLimitMessage);
  return text;
}

nb::handle kind(Kind k) {
  // Indexed by Kind, so the paths must stay in the order of the enumeration.
  static constexpr std::array<const char*, static_cast<size_t>(Kind::Count)> kPaths = {
      "ravu_inference.schema.Message",
      "ravu_inference.schema.ToolCall",
      "ravu_inference.schema.ToolResult",
      "ravu_inference.schema.Thinking",
      "ravu_inference.schema.Attachment",
      "ravu_inference.schema.URLAttachment",
      "ravu_inference.schema.UploadedAttachment",
      "ravu_inference.schema.CodeExecResult",
      "ravu_inference.schema.MCPCall",
      "ravu_core.schema.Tool",
      "pydantic.BaseModel"};
  static std::array<rt::py::Immortal, static_cast<size_t>(Kind::Count)> classes;
  auto i = static_cast<size_t>(k);
  // Only a successful lookup is stored. A class that could not be found is looked up again on the
  // next call.
  if (!classes[i]) {
    try {
      classes[i] = rt::py::lookup(kPaths[i]);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ImportError)) throw;
      return {};
    }
  }
  return classes[i].get();
}

bool is(nb::handle obj, Kind k) {
  nb::handle cls = kind(k);
  // While the class cannot be found, nothing counts as an instance of it. Subclasses do count.
  if (!cls) return false;
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::dict format_tool_call(nb::handle tool_call) {
  nb::dict part;
  part[key::kType] = output_type::kToolCall;
  part[key::kId] = tool_call.attr("id");
  part[key::kName] = tool_call.attr("name");
  part[key::kArguments] = tool_call.attr("args");
  return part;
}

nb::dict format_tool_result(nb::handle tool_result) {
  nb::dict part;
  part[key::kType] = output_type::kToolCallResponse;
  part[key::kId] = tool_result.attr("id");
  part[key::kResponse] = tool_result.attr("output");
  return part;
}

nb::dict format_attachment(nb::handle attachment, Limit limit) {
  std::string mime_type = text_field(attachment, "mime_type");
  nb::dict part;
  auto describe = [&] {
    part[key::kModality] = modality(mime_type);
    if (!mime_type.empty()) part[key::kMimeType] = str(mime_type);
  };
  if (is(attachment, Kind::UploadedAttachment)) {
    part[key::kType] = output_type::kFile;
    part[key::kFileId] = attachment.attr("id");
  } else if (is(attachment, Kind::URLAttachment)) {
    // Signed queries and passwords in a URL must not reach trace backends.
    part[key::kType] = output_type::kUri;
    part[key::kUri] = str(rt::base::strip_url_secrets(text_field(attachment, "url")));
  } else {
    nb::object data = attachment.attr("data");
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw nb::python_error();
    part[key::kType] = output_type::kBlob;
    // The empty content fixes the key's place and already accounts for its two quotes in the
    // measurement below.
    part[key::kContent] = "";
    describe();
    // Base64 text is ASCII and needs no escapes: the part's size is known before encoding.
    if (limit) {
      // Base64 writes 4 characters for every 3 bytes begun: 10 bytes give 4 * (12 / 3) = 16.
      long long encoded = 4 * ((static_cast<long long>(size) + 2) / 3);
      if (static_cast<long long>(serialize(part, std::nullopt).size()) + encoded > *limit)
        rt::py::raise_value_error(kSizeLimitMessage);
    }
    part[key::kContent] = str(rt::base::codec::base64_encode({bytes, static_cast<size_t>(size)}));
    return part;
  }
  describe();
  return part;
}

nb::dict format_code_exec_result(nb::handle result) {
  nb::list output;
  for (nb::handle element : result.attr("output"))
    output.append(PyUnicode_Check(element.ptr())
                      ? nb::borrow(element)
                      : nb::object(nb::str(output_type::kAttachmentPlaceholder)));
  nb::dict part;
  part[key::kType] = output_type::kCodeExecResult;
  part[key::kId] = result.attr("id");
  part[key::kCode] = result.attr("code");
  part[key::kOutput] = output;
  return part;
}

nb::dict format_generic_part(nb::handle type, nb::handle record) {
  nb::object dumped = record.attr("model_dump")(nb::arg("mode") = "json");
  nb::dict part = nb::borrow<nb::dict>(dumped);
  part[key::kType] = type;  // an existing "type" keeps its place
  return part;
}

nb::object resolve_finish_reason(nb::handle output) {
  nb::object details = output.attr("finish_details");
  if (PyDict_Check(details.ptr())) {
    // The first non-empty text wins, so an empty kFinishReason falls through to kStopReason and
    // then kReason. With none of them, the presence of tool calls decides.
    for (const char* name : {key::kFinishReason, key::kStopReason, key::kReason}) {
      PyObject* value = PyDict_GetItemString(details.ptr(), name);
      if (value && PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0)
        return nb::borrow(value);
    }
  }
  bool has_tool_calls = nb::len(nb::object(output.attr("tool_calls"))) > 0;
  return nb::str(has_tool_calls ? output_type::kToolCall : output_type::kStop);
}

std::string printable(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) return rt::py::quoted(utf8(value));
  return rt::py::repr(value);
}

}  // namespace inference::observability::trace_content
