// LMSpanAttributeSetter: captured content, usage and response metadata on the span of
// one model call. Capture never fails the call: what cannot be recorded is logged.
#include <functional>

#include "inference/exceptions/exceptions.h"
#include "inference/observability/guard.h"
#include "inference/observability/lm_trace_content.h"
#include "inference/observability/vocabulary.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/logging.h"

namespace inference::observability::trace_content {
namespace {

// Writes the content, usage and response metadata of a model call onto a span, as methods of a
// Python class built in define_setter(). A content setter checks the capture flags, turns the
// records into parts, and has set_content_attribute() serialize the list and set one attribute.
// Failures are caught at three levels: admit() drops a single part, set_content_attribute() drops
// one attribute, and guarded() ends one public operation. A formatter returns None for whatever is
// not to be captured, which admit() passes over without a warning. The object itself holds only
// the logger.
bool flag(nb::handle config, const char* name) { return nb::cast<bool>(config.attr(name)); }

Limit config_limit(nb::handle config) { return limit_of(config.attr("max_attribute_bytes")); }

rt::py::Logger logger_of(nb::handle self) { return rt::py::Logger(self.attr("_logger")); }

// Compares with Python's ==, so a member of a string enumeration equals its text, and None is
// simply unequal.
bool equals(nb::handle a, const char* text) {
  int r = PyObject_RichCompareBool(a.ptr(), nb::str(text).ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// None and other values that are not text give false instead of raising, so callers need no check
// of their own.
bool non_empty_text(nb::handle v) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}

// A metadata entry that is present and not empty.
bool present(nb::handle v) {
  if (v.is_none()) return false;
  // Python truth decides, so zero and False count as absent too. A flag whose False matters needs
  // another test, as in set_response_metadata().
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::string message_of(nb::handle error) {
  inference::exceptions::CleanText clean;
  return rt::py::str(error);
}

nb::dict text_part(nb::handle text) {
  nb::dict part;
  part[key::kType] = output_type::kText;
  part[key::kContent] = text;
  return part;
}

// Runs one public operation; a failure outside the per-part handling is logged.
template <typename F>
void guarded(nb::handle self, const char* what, F&& f) {
  // An invalid object means that `f` ran to its end. Attributes that `f` set before it failed stay
  // on the span.
  nb::object error = catch_ordinary(std::forward<F>(f));
  if (error.is_valid())
    logger_of(self).exception(std::string("Failed to record optional LM trace ") + what + ".",
                              error);
}

void set_content_attribute(nb::handle self, nb::handle span, nb::handle attribute,
                           nb::handle config, nb::handle content) {
  // Nothing captured leaves the attribute unset, rather than set to an empty list.
  if (nb::len(content) == 0) return;
  nb::object error = catch_ordinary([&] {
    // The limit applies again to the whole list, since parts that fit alone may not fit together.
    // With a limit of 100, two tool definitions of 60 bytes each pass admit(), but the list takes
    // 60 + 60 + 1 comma + 2 brackets = 123 bytes, so the entire attribute is dropped and logged.
    std::string text = serialize(content, config_limit(config));
    span.attr("set_attribute")(attribute, nb::str(text.data(), text.size()));
  });
  // Caught here and not left to guarded(), so that the log names the attribute and direct callers
  // of _set_content_attribute are covered as well.
  if (error.is_valid())
    logger_of(self).exception(
        "Failed to serialize optional LM trace content for " + rt::py::str(attribute) + ".", error);
}

nb::object format_tool_definition(nb::handle, nb::handle tool) {
  nb::dict definition;
  if (is(tool, Kind::Tool)) {
    definition[key::kType] = input_type::kFunction;
    definition[key::kName] = tool.attr("name");
    definition[key::kParameters] = tool.attr("input_schema");
    nb::object description = tool.attr("description");
    // A missing description leaves the key out instead of writing null.
    if (!description.is_none()) definition[key::kDescription] = description;
    return definition;
  }
  nb::object type = tool.attr("type");
  // The type may be an enumeration member or plain text. A member is replaced by its value, and a
  // plain string, which has no `value`, is used as it is.
  nb::object value = nb::hasattr(type, "value") ? type.attr("value") : type;
  if (!PyUnicode_Check(value.ptr())) rt::py::raise_type_error("The tool's type has no text value.");
  definition[key::kType] = value;
  // Such a tool is described by its type alone, so the same text serves as its name.
  definition[key::kName] = value;
  return definition;
}

// The label of a skipped tool: its name, else its type, else "tool".
std::string tool_label(nb::handle tool) {
  for (const char* name : {key::kName, key::kType}) {
    // A missing attribute reads as None, so an object without a name or type still gets a label.
    // An empty name falls through to the type, while a value that is not text is accepted and
    // shown by its repr.
    nb::object value = nb::getattr(tool, name, nb::none());
    if (!value.is_none() &&
        !(PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0))
      return printable(value);
  }
  return rt::py::quoted(input_type::kTool);
}

// Tool results have no branch here and give None, because format_input_message() collects them
// into a message of their own. A part whose flag is off gives None too, so the caller cannot tell
// the two apart and skips both quietly.
nb::object format_input_item(nb::handle, nb::handle item, nb::handle config) {
  if (PyUnicode_Check(item.ptr())) {
    if (flag(config, "input_text")) return text_part(item);
  } else if (is(item, Kind::ToolCall)) {
    if (flag(config, "input_tool_calls")) return format_tool_call(item);
  } else if (is(item, Kind::Attachment)) {
    // The limit goes along so that an oversized attachment is refused before its bytes are
    // encoded. admit() would find it only afterwards.
    if (flag(config, "input_attachments")) return format_attachment(item, config_limit(config));
  }
  return nb::none();
}

// Formats and admits one part; a failure skips it with a warning naming `label`.
void admit(nb::handle self, nb::list& parts, const std::string& prefix,
           const std::function<std::string()>& label, Limit limit,
           const std::function<nb::object()>& format) {
  nb::object part;
  nb::object error = catch_ordinary([&] {
    part = format();
    // Serialized only as a check, and the text is thrown away. A part that is too large or has no
    // JSON form fails here alone, where it would otherwise take the whole attribute down with it.
    if (!part.is_none()) serialize(part, limit);
  });
  if (error.is_valid()) {
    // The label is built only now, so parts that succeed do not pay for it. It runs outside the
    // catch above, so an error raised while building it reaches the caller.
    logger_of(self).warning(prefix + label() + ": " + message_of(error));
    return;
  }
  // None means that the part is not captured, which is no failure and gets no warning.
  if (!part.is_none()) parts.append(part);
}

// Returns zero, one or two messages for one source message. With all input flags on, contents of a
// text and a tool result give first a message with the tool role holding the result, then one with
// the source's role holding the text. A message with no admitted parts is left out.
nb::list format_input_message(nb::handle self, nb::handle message, nb::handle config) {
  Limit limit = config_limit(config);
  nb::object contents = message.attr("contents");
  auto type_name = [](nb::handle item) {
    // The item is captured by value, since the returned function outlives this lambda's parameter.
    return [item] { return rt::py::str(nb::handle(item.type()).attr("__name__")); };
  };
  nb::list result;
  if (flag(config, "input_tool_results")) {
    nb::list results;
    for (nb::handle item : contents)
      if (is(item, Kind::ToolResult))
        admit(self, results, "Skipping input part ", type_name(item), limit,
              [&] { return nb::object(format_tool_result(item)); });
    if (nb::len(results) > 0) {
      nb::dict tool_message;
      tool_message[key::kRole] = input_type::kTool;
      tool_message[key::kParts] = results;
      result.append(tool_message);
    }
  }
  nb::list parts;
  // This second pass meets the tool results again, but format_input_item() gives None for them, so
  // they are not recorded twice.
  for (nb::handle item : contents)
    admit(self, parts, "Skipping input part ", type_name(item), limit,
          [&] { return format_input_item(self, item, config); });
  if (nb::len(parts) > 0) {
    nb::object role = message.attr("role");
    nb::dict source;
    // An enumeration role is written as its value, and a role without a `value` is written as it
    // is.
    source[key::kRole] = nb::hasattr(role, "value") ? role.attr("value") : role;
    source[key::kParts] = parts;
    result.append(source);
  }
  return result;
}

// The item's type chooses the branch, and most branches also check the class of the output. An
// item whose output does not match its type is skipped like one whose flag is off, with None and
// no warning. Unknown types end the same way.
nb::object format_output_item(nb::handle, nb::handle item, nb::handle config) {
  nb::object type = item.attr("type");
  nb::object output = item.attr("output");
  if (equals(type, "text")) {
    if (flag(config, "output_text")) return text_part(output);
  } else if (equals(type, "structured")) {
    if (flag(config, "output_structured")) {
      nb::dict part;
      part[key::kType] = output_type::kStructured;
      // A model object is dumped to JSON-ready values first. Any other output goes in unchanged
      // and is left for serialize() to accept or refuse.
      part[key::kContent] = is(output, Kind::BaseModel)
                                ? output.attr("model_dump")(nb::arg("mode") = "json")
                                : output;
      return part;
    }
  } else if (equals(type, "thinking")) {
    if (flag(config, "output_thinking") && is(output, Kind::Thinking)) {
      nb::dict part;
      part[key::kType] = output_type::kReasoning;
      part[key::kContent] = output.attr("thinking");
      return part;
    }
  } else if (equals(type, "tool_call")) {
    if (flag(config, "output_tool_calls") && is(output, Kind::ToolCall))
      return format_tool_call(output);
  } else if (equals(type, "attachment")) {
    if (flag(config, "output_attachments") && is(output, Kind::Attachment))
      return format_attachment(output, config_limit(config));
  } else if (equals(type, "citation")) {
    if (flag(config, "output_citations") && is(output, Kind::BaseModel))
      return format_generic_part(nb::str(output_type::kCitation), output);
  } else if (equals(type, "code_exec_result")) {
    if (flag(config, "output_code_exec_results") && is(output, Kind::CodeExecResult))
      return format_code_exec_result(output);
  } else if (equals(type, "mcp_call")) {
    if (flag(config, "output_mcp_calls") && is(output, Kind::MCPCall))
      return format_generic_part(nb::str(output_type::kMcpCall), output);
  }
  return nb::none();
}

void set_system_instructions(nb::handle self, nb::handle span, nb::handle trace_context,
                             nb::handle messages) {
  guarded(self, "system instructions", [&] {
    nb::object config = trace_context.attr("trace_config");
    if (!flag(config, "system_instructions")) return;
    nb::object instruction = trace_context.attr("system_instruction");
    // Without instruction text there is nothing to record, and the search through the history
    // below is spared.
    if (!non_empty_text(instruction)) return;
    // A system message still in the history is captured with the input messages.
    for (nb::handle message : messages)
      if (equals(message.attr("role"), "system")) return;
    nb::list content;
    // The attribute holds the bare text part, with no role or message around it, unlike the input
    // and output messages.
    content.append(text_part(instruction));
    set_content_attribute(self, span, nb::str(span_attribute::kSystemInstructions), config,
                          content);
  });
}

void set_tool_definitions(nb::handle self, nb::handle span, nb::handle trace_context,
                          nb::handle tools) {
  guarded(self, "tool definitions", [&] {
    nb::object config = trace_context.attr("trace_config");
    if (!flag(config, "tool_definitions")) return;
    Limit limit = config_limit(config);
    nb::list definitions;
    for (nb::handle tool : tools)
      admit(
          self, definitions, "Skipping tool definition ", [tool] { return tool_label(tool); },
          limit, [&] { return format_tool_definition(self, tool); });
    set_content_attribute(self, span, nb::str(span_attribute::kToolDefinitions), config,
                          definitions);
  });
}

void set_input_content(nb::handle self, nb::handle span, nb::handle trace_context,
                       nb::handle messages) {
  guarded(self, "input messages", [&] {
    nb::object config = trace_context.attr("trace_config");
    // One flag is enough to go on, as each part's own flag is checked again when it is formatted.
    if (!any_flag(config, kInputFlags)) return;
    // A history of only the system message, sent as one user message: its text is the
    // system instruction, recorded there.
    nb::object instruction = trace_context.attr("system_instruction");
    if (non_empty_text(instruction) && nb::len(messages) == 1) {
      // While the message class cannot be found, the comparison is left out and the history is
      // captured as usual.
      if (nb::handle message_class = kind(Kind::Message)) {
        nb::object only = messages[0];
        // Builds the user message that the instruction would give and compares it by ==, so the
        // single message must match it as a whole, not only in its text.
        int r = PyObject_RichCompareBool(only.ptr(), message_class.attr("user")(instruction).ptr(),
                                         Py_EQ);
        if (r < 0) throw nb::python_error();
        if (r == 1) return;
      }
    }
    nb::list content;
    for (nb::handle message : messages)
      for (nb::handle canonical : format_input_message(self, message, config))
        content.append(canonical);
    set_content_attribute(self, span, nb::str(span_attribute::kInputMessages), config, content);
  });
}

void set_output_content(nb::handle self, nb::handle span, nb::handle trace_context,
                        nb::handle output) {
  guarded(self, "output messages", [&] {
    nb::object config = trace_context.attr("trace_config");
    if (!any_flag(config, kOutputFlags)) return;
    Limit limit = config_limit(config);
    nb::list parts;
    // All outputs of the call become parts of a single assistant message, in their original order.
    for (nb::handle item : output.attr("outputs"))
      admit(
          self, parts, "Skipping output part ", [item] { return printable(item.attr("type")); },
          limit, [&] { return format_output_item(self, item, config); });
    // With no admitted part the message is dropped whole, and its finish reason with it.
    if (nb::len(parts) == 0) return;
    nb::dict message;
    message[key::kRole] = "assistant";
    message[key::kParts] = parts;
    message[key::kFinishReason] = resolve_finish_reason(output);
    nb::list content;
    content.append(message);
    set_content_attribute(self, span, nb::str(span_attribute::kOutputMessages), config, content);
  });
}

void set_usage(nb::handle self, nb::handle span, nb::handle output) {
  guarded(self, "usage", [&] {
    nb::object set = span.attr("set_attribute");
    nb::object metadata = output.attr("metadata");
    nb::object status = metadata.attr("get")(span_attribute::kUsageStatus);
    // For usage marked invalid, only the status and a non-empty reason are written. Returning here
    // keeps token counts that should not be relied on off the span. A missing status reads as None
    // and does not match.
    if (equals(status, output_type::kInvalid)) {
      set(span_attribute::kUsageStatus, output_type::kInvalid);
      nb::object reason = metadata.attr("get")(span_attribute::kUsageInvalidReason);
      if (present(reason)) set(span_attribute::kUsageInvalidReason, reason);
      return;
    }
    nb::object usage = output.attr("token_usage");
    if (usage.is_none()) return;
    set(span_attribute::kUsageInputTokens, usage.attr("input_tokens"));
    set(span_attribute::kUsageOutputTokens, usage.attr("output_tokens"));
    // The detail records are optional, and each is checked by itself, so either one may be missing
    // without losing the other's counts.
    nb::object input_details = usage.attr("input_token_details");
    if (!input_details.is_none()) {
      set(span_attribute::kUsageCacheReadInputTokens, input_details.attr("cached_tokens"));
      set(span_attribute::kUsageCacheWriteInputTokens, input_details.attr("cache_write_tokens"));
    }
    nb::object output_details = usage.attr("output_token_details");
    if (!output_details.is_none())
      set(span_attribute::kUsageReasoningOutputTokens, output_details.attr("thinking_tokens"));
  });
}

void set_response_metadata(nb::handle self, nb::handle span, nb::handle output) {
  guarded(self, "response metadata", [&] {
    nb::object set = span.attr("set_attribute");
    nb::object metadata = output.attr("metadata");
    nb::object provider = metadata.attr("get")(key::kProvider);
    if (present(provider)) set(span_attribute::kResponseProviderName, provider);
    nb::object is_byok = metadata.attr("get")(key::kIsByok);
    // False is a real answer and must be recorded, so the test is for the bool type and not for
    // truth. None, numbers and texts are ignored.
    if (PyBool_Check(is_byok.ptr())) set(span_attribute::kResponseIsByok, is_byok);
  });
}

// Unlike the setters, this lets errors through: content above the limit raises ValueError to the
// Python caller.
nb::object serialize_json(nb::handle, nb::handle content, nb::handle max_attribute_bytes) {
  std::string text = serialize(content, limit_of(max_attribute_bytes));
  return nb::str(text.data(), text.size());
}

}  // namespace

void define_setter(nb::module_& m) {
  rt::py::ClassBuilder b("LMSpanAttributeSetter", kModule);
  b.doc("Writes canonical GenAI text content attributes onto an invocation span.");
  b.method(
      "__init__", [](nb::handle self, nb::handle logger) { self.attr("_logger") = logger; },
      nb::arg("self"), nb::arg("logger"));
  b.method("set_system_instructions", &set_system_instructions, nb::arg("self"), nb::arg("span"),
           nb::arg("trace_context"), nb::arg("messages"));
  b.method("set_tool_definitions", &set_tool_definitions, nb::arg("self"), nb::arg("span"),
           nb::arg("trace_context"), nb::arg("tools"));
  b.method("set_input_content", &set_input_content, nb::arg("self"), nb::arg("span"),
           nb::arg("trace_context"), nb::arg("messages"));
  b.method("set_output_content", &set_output_content, nb::arg("self"), nb::arg("span"),
           nb::arg("trace_context"), nb::arg("output"));
  b.method("set_usage", &set_usage, nb::arg("self"), nb::arg("span"), nb::arg("output"));
  b.method("set_response_metadata", &set_response_metadata, nb::arg("self"), nb::arg("span"),
           nb::arg("output"));
  // The underscore methods expose single steps to Python. They run without guarded(), so an error
  // in a formatter reaches the caller.
  b.method("_set_content_attribute", &set_content_attribute, nb::arg("self"), nb::arg("span"),
           nb::arg("attribute"), nb::arg("config"), nb::arg("content"));
  b.method("_format_input_message", &format_input_message, nb::arg("self"), nb::arg("message"),
           nb::arg("config"));
  b.method("_format_input_item", &format_input_item, nb::arg("self"), nb::arg("item"),
           nb::arg("config"));
  b.method("_format_output_item", &format_output_item, nb::arg("self"), nb::arg("item"),
           nb::arg("config"));
  b.method("_format_tool_definition", &format_tool_definition, nb::arg("self"), nb::arg("tool"));
  b.classmethod(
      "_format_tool_call", [](nb::handle, nb::handle c) { return format_tool_call(c); },
      nb::arg("cls"), nb::arg("tool_call"));
  b.classmethod(
      "_format_tool_result", [](nb::handle, nb::handle r) { return format_tool_result(r); },
      nb::arg("cls"), nb::arg("tool_result"));
  // Passes no limit, so the attachment is encoded whatever its size.
  b.classmethod(
      "_format_attachment", [](nb::handle, nb::handle a) { return format_attachment(a); },
      nb::arg("cls"), nb::arg("attachment"));
  b.classmethod(
      "_format_code_exec_result",
      [](nb::handle, nb::handle r) { return format_code_exec_result(r); }, nb::arg("cls"),
      nb::arg("result"));
  b.classmethod(
      "_format_generic_part",
      [](nb::handle, nb::handle t, nb::handle o) { return format_generic_part(t, o); },
      nb::arg("cls"), nb::arg("type_"), nb::arg("output"));
  b.classmethod(
      "_resolve_finish_reason", [](nb::handle, nb::handle o) { return resolve_finish_reason(o); },
      nb::arg("cls"), nb::arg("output"));
  // None is accepted as content and gives the JSON text null. Without a byte limit the text may
  // have any length.
  b.classmethod("_serialize_json", &serialize_json, nb::arg("cls"), nb::arg("content").none(),
                nb::arg("max_attribute_bytes") = nb::none());
  // The span is OpenTelemetry's (or the no-op one when tracing is off).
  rt::py::method_types(b, "__init__", {{"logger", "logging.Logger"}});
  for (const char* name : {"set_system_instructions", "set_input_content"})
    rt::py::method_types(b, name,
                            {{"trace_context", "LMTraceContext"}, {"messages", "list[Message]"}});
  rt::py::method_types(b, "set_tool_definitions",
                          {{"trace_context", "LMTraceContext"},
                           {"tools", "list[Tool | NativeTool]"}});
  rt::py::method_types(b, "set_output_content",
                          {{"trace_context", "LMTraceContext"}, {"output", "LMOutput"}});
  for (const char* name : {"set_usage", "set_response_metadata"})
    rt::py::method_types(b, name, {{"output", "LMOutput"}});
  // The class is built last, after the methods and their type annotations have been given to the
  // builder.
  m.attr("LMSpanAttributeSetter") = b.build();
}

}  // namespace inference::observability::trace_content
