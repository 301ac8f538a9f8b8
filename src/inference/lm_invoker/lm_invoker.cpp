// ravu_inference.lm_invoker.lm_invoker: the abstract LM invoker every provider extends,
// its JSON-schema vocabulary and the table of which role may carry which content.
#include <string>
#include <vector>

#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker {
namespace {

// Filled near the end of init_lm_invoker, once the class is built; base_invoker_class() has no
// class to hand out before that.
rt::py::Immortal g_class;

// The class tables, then the members of BaseLMInvoker in the order a reader meets them.
constexpr std::string_view kTables[] = {
    "__module__", "__qualname__", "__doc__", "_supported_attachments",
    "_supported_url_attachments", "_supported_native_tools", "_supports_assistant_attachments",
    "_required_config", "_default_config", "_logger_instance"};
// These are names only: an entry here defines nothing, since the members themselves come from the
// add_*_members functions. A renamed member has to be renamed here too, or the list names
// something that no longer exists.
constexpr std::string_view kOrder[] = {
    "__init__", "_logger", "model_id", "model_provider", "model_name", "batch", "data_store",
    "file", "prompt", "skill", "set_tools", "clear_tools", "set_response_schema",
    "clear_response_schema", "get_context_window", "count_input_tokens", "invoke",
    "_invoke_with_span", "_invoke_single", "_build_invoke_span", "_get_otel_provider_name",
    "_normalize_thinking_config", "_handle_deprecated_io_transformers", "_build_tools",
    "_build_config", "_build_retry_config", "_process_input", "_build_content_policy",
    "_apply_content_policy", "_apply_attachment_context", "_get_context_window",
    "release_resources", "_count_input_tokens", "_invoke", "_validate_response_schema",
    "_validate_messages", "_validate_message", "_validate_message_content",
    "_validate_content_role", "_validate_attachment", "_handle_system_message",
    "_prepare_messages", "_format_messages", "_separate_system_message", "_get_system_message",
    "_extract_structured_output", "_build_tool_call_message", "_invoke_tool",
    "_merge_adjacent_tool_result_messages", "_parse_content", "_parse_attachment",
    "_parse_url_attachment", "_parse_tool_call", "_parse_tool_result", "_parse_thinking",
    "_parse_text", "_handle_json_schema_optional_field", "_create_response_schema_tool",
    "_has_native_tool"};

}  // namespace

// The handle carries no reference of its own; g_class is what holds the class.
nb::handle base_invoker_class() { return g_class.get(); }

// True for BaseModel itself as well, because a class counts as its own subclass. An instance of a
// record, a mapping or None gives false.
bool is_record_class(nb::handle obj) {
  static constinit rt::py::Once base_model{[] { return rt::py::lookup("pydantic.BaseModel"); }};
  // The subclass test raises TypeError when its first argument is not a class, so other objects
  // are answered here.
  if (!PyType_Check(obj.ptr())) return false;
  int r = PyObject_IsSubclass(obj.ptr(), base_model.ptr());
  // The test gives 1, 0 or -1, and -1 means a Python exception is already set. Returning false for
  // it would leave that exception pending to surface in unrelated code.
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Goes through ordinary attribute lookup, so a subclass that replaces `_logger` is respected.
nb::object invoker_logger(nb::handle self) {
  static constinit rt::py::Once name{[] { return interned("_logger"); }};
  return nb::getattr(self, name);
}

void init_lm_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the base class of LM invokers.");

  // The first text of a pair is the attribute and the second its value: Key.ANY_OF is "anyOf".
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in LM invokers JSON schema.",
      {{"ADDITIONAL_PROPERTIES", "additionalProperties"},
       {"ANY_OF", "anyOf"},
       {"DATA_TYPE", "data_type"},
       {"DATA_VALUE", "data_value"},
       {"DEFAULT", "default"},
       {"ID", "id"},
       {"PROPERTIES", "properties"},
       {"REQUIRED", "required"},
       {"TITLE", "title"},
       {"TYPE", "type"}});
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in LM invokers JSON schema.",
      {{"NULL", "null"}});
  m.attr("OutputType") = rt::enums::make_constants(
      "OutputType", kModule, "Defines valid output types in LM invokers JSON schema.",
      {{"INVALID", "invalid"}});

  // The roles that content records take: made with the records, when first read.
  rt::py::defer_module(m, [](nb::module_& m) {
    // The keys are the record classes themselves, not their names, so filling the table needs the
    // schema module. Thinking and tool calls are what the model produces, hence ASSISTANT; a tool
    // result is handed back to the model, hence USER.
    nb::object role = rt::py::lookup("ravu_inference.schema.MessageRole");
    nb::dict content_roles;
    content_roles[rt::py::lookup("ravu_inference.schema.Thinking")] = role.attr("ASSISTANT");
    content_roles[rt::py::lookup("ravu_inference.schema.ToolCall")] = role.attr("ASSISTANT");
    content_roles[rt::py::lookup("ravu_inference.schema.ToolResult")] = role.attr("USER");
    // Assigned only once complete: if a lookup above raises, no half-filled table is left on the
    // module.
    m.attr("_CONTENT_ROLES") = content_roles;
  });

  rt::py::ClassBuilder b("BaseLMInvoker", kModule);
  b.doc(
      "The base class of language model invokers.\n\n"
      "An invoker sends messages to one model of one provider and returns an LMOutput. "
      "Providers supply `_invoke` and `_format_messages`, the class tables of what they "
      "accept, and the content hooks they can format; the input processing, the traced "
      "and retried model calls and the tool-call loop are the base's.\n\n"
      "Attributes:\n"
      "    model_id (str): The model id in text form.\n"
      "    model_provider (str): The provider of the model.\n"
      "    model_name (str): The name of the model.\n"
      "    default_config (Mapping[str, Any]): The configuration of calls that give no "
      "hyperparameters.\n"
      "    tools (list[Tool]): The function tools the model may call.\n"
      "    native_tools (list[NativeTool]): The provider-side tools.\n"
      "    response_schema (ResponseSchema | None): The schema of a structured answer.\n"
      "    output_analytics (None): Deprecated; invocation metadata is always included.\n"
      "    retry_config (RetryConfig): The retry configuration, ending with the invoker's "
      "error translator.\n"
      "    thinking (ThinkingConfig): The thinking configuration.\n"
      "    input_transformers (list[InputTransformerConfig]): The input transformers.\n"
      "    output_transformers (list[OutputTransformerConfig]): The output transformers.\n"
      "    client_config (ClientConfig): The client management configuration.\n"
      "    content_policy (ContentPolicy | None): The constraints on message contents.");
  // These class-level defaults declare no support at all. A provider puts its own table on its
  // class, as LangChainLMInvoker does with IMAGE. Adding to one of these sets or dicts in place
  // would instead change it for every class that inherits it.
  b.attr("_supported_attachments", nb::set());
  b.attr("_supported_url_attachments", nb::set());
  b.attr("_supported_native_tools", nb::set());
  b.attr("_supports_assistant_attachments", nb::bool_(false));
  b.attr("_required_config", nb::dict());
  b.attr("_default_config", nb::dict());
  // Gives an invoker that has set no logger of its own None to read, rather than an
  // AttributeError.
  b.attr("_logger_instance", nb::none());
  // Each call adds the members its own translation unit implements. The sequence of the five calls
  // does not decide the final order of the names; the ordering step after them does.
  add_construction_members(b);
  add_input_members(b);
  add_format_members(b);
  add_pipeline_members(b);
  add_service_members(b);
  // Has to follow the last added member and precede build(): Python copies the namespace when it
  // creates a class, so a later reordering would not reach it.
  invoker::order_namespace(b.ns(), kTables, kOrder);
  // The types are given as text, so naming them here imports nothing. The names `model_id`,
  // `model_provider` and `model_name` are absent because they are members of the class, listed in
  // kOrder.
  rt::py::attribute_types(b, {{"default_config", "Mapping[str, Any]"},
                              {"tools", "list[Tool]"},
                              {"native_tools", "list[NativeTool]"},
                              {"response_schema", "ResponseSchema | None"},
                              {"output_analytics", "None"},
                              {"retry_config", "RetryConfig"},
                              {"thinking", "ThinkingConfig"},
                              {"input_transformers", "list[InputTransformerConfig]"},
                              {"output_transformers", "list[OutputTransformerConfig]"},
                              {"client_config", "ClientConfig"},
                              {"content_policy", "ContentPolicy | None"}});
  nb::object cls = b.build();
  g_class = cls;
  // Provider modules find their base under this name, as the LangChain one does while defining its
  // own class, so this function must have run before theirs.
  m.attr("BaseLMInvoker") = cls;
  rt::py::set_all(m, {"Key", "InputType", "OutputType", "BaseLMInvoker"});
}

}  // namespace inference::lm_invoker
