// ravu_inference.schema: the data model under one name. Every name is the very
// object of its defining module.
#include <initializer_list>
#include <string>
#include <string_view>

#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::schema {

// Builds the schema package by defining its modules one after another and re-exporting their names
// onto a single package object. Control runs strictly from top to bottom, because later modules
// look up classes and functions of earlier ones by dotted name. Wherever names are taken from a
// module, the call that defines it comes first, so that the import by name finds it. Most of the
// core types go through a table that a loop walks in order. The export list is set last, once the
// names it lists have been put on the package.
void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.schema", "Modules concerning the schema of the inference package.", true);

  init_enums();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.enums"),
                   {"ActivityType", "AttachmentType", "BatchStatus", "ClientLifecycle",
                    "DMQuestionType", "InputTransformerType", "JinjaEnvType", "LMOutputType",
                    "MessageRole", "NativeToolType", "OperationType", "OutputTransformerType",
                    "TruncateSide", "ValidationOutputMode", "VectorFuserType"});
  // The attachment module looks up ModelProvider in model_id to key its provider options, so this
  // call has to stay ahead of the attachment package.
  init_model_id();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.model_id"),
                   {"ModelId", "ModelProvider"});
  init_otel();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.otel"),
                   {"OTEL_PROVIDER_MAPPING", "OTelProvider"});

  // Nothing is re-exported from the helper module, but the attachment package looks up its
  // redact_url by dotted name while it is being set up. Moving this call below the next one would
  // break that lookup.
  init_helper();
  attachment::init_package();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.attachment"),
                   {"Attachment", "AttachmentContextConfig", "ContextConfig", "ContextField",
                    "ContextPlacement", "UploadedAttachment", "URLAttachment"});
  // The configuration records name the client manager's class.
  client_management::init_package();
  init_config();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.config"),
                   {"AutoUploadConfig", "ClientConfig", "PromptSelectionConfig", "ThinkingConfig",
                    "TruncationConfig"});

  // The core message and output types, each module after those it builds on.
  struct Module {
    void (*init)();
    const char* name;
    // An initializer_list only views its elements. Brace-initialising the table extends the life
    // of each backing array to that of core_types, so the names are still valid when the loop
    // reads them.
    std::initializer_list<std::string_view> names;
  };
  // Rows run in the order written. A new module needs a row below everything it builds on, and its
  // public names belong both in that row and in the export list at the end of this function.
  const Module core_types[] = {
      {&init_activity, "activity", {"Activity"}},
      {&init_attachment_store, "attachment_store", {"AttachmentStore"}},
      {&init_code_exec_result, "code_exec_result", {"CodeExecResult"}},
      {&init_context_window, "context_window", {"ContextWindow"}},
      {&init_credentials, "credentials", {"OAuthCredentials"}},
      {&init_events, "events", {"ActivityEvent", "CodeEvent", "ResponseEvent", "ThinkingEvent"}},
      {&init_mcp, "mcp", {"MCPCall"}},
      {&init_skill, "skill", {"Skill"}},
      {&init_thinking, "thinking", {"Thinking"}},
      {&init_token_usage, "token_usage", {"InputTokenDetails", "OutputTokenDetails", "TokenUsage"}},
      {&init_tool_call, "tool_call", {"ToolCall"}},
      {&init_tool_result, "tool_result", {"ToolResult"}},
      {&init_native_tool, "native_tool", {"NativeTool"}},
      {&init_type_alias, "type_alias",
       {"DMValue", "EMContent", "LMTool", "MessageContent", "ResponseSchema", "Vector"}},
      {&init_dm_input, "dm_input", {"DMContent", "DMInput", "DMQuestion"}},
      {&init_dm_output, "dm_output",
       {"ChoiceAnswer", "DMAnswer", "DMOutput", "NoulAnswer", "RefusalAnswer", "ScoreAnswer"}},
      {&init_message, "message", {"Message"}},
      {&init_formatter, "formatter", {"HistoryFormatter"}},
      {&init_lm_input, "lm_input", {"LMInput"}},
      {&init_lm_output, "lm_output", {"LMOutput", "LMOutputData", "LMOutputItem"}},
      {&init_stream_buffer, "stream_buffer", {"StreamBuffer", "StreamBufferType"}},
  };
  for (const Module& mod : core_types) {
    mod.init();
    // For the first row this gives "ravu_inference.schema.activity", the module that init_activity
    // has just defined, and Activity is then re-exported from it. The name in the row must
    // therefore match the last part of the module's own dotted name.
    std::string dotted = std::string("ravu_inference.schema.") + mod.name;
    rt::py::reexport(pkg, nb::module_::import_(dotted.c_str()), mod.names);
  }
  content_policy::init_package();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.content_policy"),
                   {"AudioConstraint", "AudioUnit", "ContentPolicy", "ImageConstraint",
                    "ImageUnit", "OnViolation", "TextConstraint", "TextUnit"});

  // The full export list of the data model.
  rt::py::set_all(
      pkg,
      {"OTEL_PROVIDER_MAPPING", "Activity", "ActivityEvent", "ActivityType", "Attachment",
       "AttachmentContextConfig", "AttachmentStore", "AttachmentType", "AudioConstraint",
       "AudioUnit", "AutoUploadConfig", "BatchStatus", "ChoiceAnswer", "ClientConfig",
       "ClientLifecycle", "CodeEvent", "CodeExecResult", "ContentPolicy", "ContextConfig",
       "ContextField", "ContextPlacement", "ContextWindow", "DMAnswer", "DMContent", "DMInput",
       "DMOutput", "DMQuestion", "DMQuestionType", "DMValue", "EMContent", "HistoryFormatter",
       "ImageConstraint", "ImageUnit", "InputTokenDetails", "InputTransformerType",
       "JinjaEnvType", "LMInput", "LMOutput", "LMOutputItem", "LMOutputData", "LMOutputType",
       "LMTool", "MCPCall", "Message", "MessageContent", "MessageRole", "ModelId",
       "ModelProvider", "NativeTool", "NativeToolType", "NoulAnswer", "OAuthCredentials",
       "OnViolation", "OperationType", "OTelProvider", "OutputTokenDetails",
       "OutputTransformerType", "PromptSelectionConfig", "RefusalAnswer", "ResponseEvent",
       "ResponseSchema", "ScoreAnswer", "Skill", "StreamBuffer", "StreamBufferType",
       "TextConstraint", "TextUnit", "Thinking", "ThinkingConfig", "ThinkingEvent",
       "TokenUsage", "ToolCall", "ToolResult", "TruncateSide", "TruncationConfig",
       "UploadedAttachment", "URLAttachment", "ValidationOutputMode", "Vector",
       "VectorFuserType"});
}

}  // namespace inference::schema
