// ravu_inference.schema: the data model under one name. Every name is the very
// object of its defining module.
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::schema {

void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.schema", "Modules concerning the schema of the inference package.", true);

  init_enums();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.enums"),
                   {"ActivityType", "AttachmentType", "BatchStatus", "ClientLifecycle",
                    "DMQuestionType", "InputTransformerType", "JinjaEnvType", "LMOutputType",
                    "MessageRole", "NativeToolType", "OperationType", "OutputTransformerType",
                    "TruncateSide", "ValidationOutputMode", "VectorFuserType"});
  init_model_id();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.model_id"),
                   {"ModelId", "ModelProvider"});
  init_otel();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.otel"),
                   {"OTEL_PROVIDER_MAPPING", "OTelProvider"});

  init_helper();
  attachment::init_package();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.attachment"),
                   {"Attachment", "AttachmentContextConfig", "ContextConfig", "ContextField",
                    "ContextPlacement", "UploadedAttachment", "URLAttachment"});
  content_policy::init_package();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.schema.content_policy"),
                   {"AudioConstraint", "AudioUnit", "ContentPolicy", "ImageConstraint",
                    "ImageUnit", "OnViolation", "TextConstraint", "TextUnit"});

  // The full export list of the data model; names appear as their modules are built.
  rt::py::set_all_present(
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
