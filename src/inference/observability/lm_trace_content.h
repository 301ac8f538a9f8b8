// Internals of ravu_inference.observability.lm_trace_content shared by its sources.
#pragma once

#include <optional>
#include <string>

#include "rt/py/object.h"

namespace inference::observability::trace_content {

inline constexpr const char* kModule = "ravu_inference.observability.lm_trace_content";
inline constexpr const char* kSizeLimitMessage =
    "Serialized trace content exceeds the configured attribute size limit.";

// The capture flags of LMTraceContentConfig that let input message parts and output
// parts through.
inline constexpr const char* kInputFlags[] = {"input_text", "input_tool_calls",
                                              "input_tool_results", "input_attachments"};
inline constexpr const char* kOutputFlags[] = {
    "output_text",        "output_structured", "output_thinking",          "output_tool_calls",
    "output_attachments", "output_citations",  "output_code_exec_results", "output_mcp_calls"};

// Whether any of the flags `names` of `config` is on.
template <size_t N>
bool any_flag(nb::handle config, const char* const (&names)[N]) {
  for (const char* name : names)
    if (nb::cast<bool>(config.attr(name))) return true;
  return false;
}

// The byte limit of a configuration's `max_attribute_bytes`; none when it is None.
using Limit = std::optional<long long>;
Limit limit_of(nb::handle max_attribute_bytes);

// Canonical JSON text of captured content, refused whole (ValueError) above `limit`.
std::string serialize(nb::handle content, Limit limit);

// The record classes of the data model, looked up when first needed; an invalid
// handle while a class does not exist yet.
enum class Kind {
  Message,
  ToolCall,
  ToolResult,
  Thinking,
  Attachment,
  URLAttachment,
  UploadedAttachment,
  CodeExecResult,
  MCPCall,
  Tool,
  BaseModel,
  Count
};
nb::handle kind(Kind k);
bool is(nb::handle obj, Kind k);

// The part formatters. An attachment checked against `limit` is refused before its
// bytes are encoded when its part could not fit.
nb::dict format_tool_call(nb::handle tool_call);
nb::dict format_tool_result(nb::handle tool_result);
nb::dict format_attachment(nb::handle attachment, Limit limit = std::nullopt);
nb::dict format_code_exec_result(nb::handle result);
nb::dict format_generic_part(nb::handle type, nb::handle record);
nb::object resolve_finish_reason(nb::handle output);

// `'text'` for a text (its value for a string enumeration member), repr otherwise.
std::string printable(nb::handle value);

// Adds LMSpanAttributeSetter to the module.
void define_setter(nb::module_& m);

}  // namespace inference::observability::trace_content
