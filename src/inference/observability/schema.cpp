// ravu_inference.observability.schema: the vocabulary of captured trace content.
#include "inference/observability/modules.h"
#include "inference/observability/vocabulary.h"
#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::observability {

// Creates the Python module that publishes the trace vocabulary as three groups of constants. The
// values come from the same C++ constants that the part formatters write, so Python code that
// reads a trace and the code that records it cannot drift apart. A new constant in the vocabulary
// becomes visible to Python only once it is listed here.
void init_schema() {
  constexpr const char* kModule = "ravu_inference.observability.schema";
  nb::module_ m =
      rt::py::define_module(kModule, "Defines the schemas for the LM trace content capture.");
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in the LM trace content schema.",
      {{"ARGUMENTS", key::kArguments},
       {"CODE", key::kCode},
       {"CONTENT", key::kContent},
       {"DESCRIPTION", key::kDescription},
       {"FILE_ID", key::kFileId},
       {"FINISH_REASON", key::kFinishReason},
       {"ID", key::kId},
       {"IS_BYOK", key::kIsByok},
       {"MIME_TYPE", key::kMimeType},
       {"MODALITY", key::kModality},
       {"NAME", key::kName},
       {"OUTPUT", key::kOutput},
       {"PARAMETERS", key::kParameters},
       {"PARTS", key::kParts},
       {"PROVIDER", key::kProvider},
       {"REASON", key::kReason},
       {"RESPONSE", key::kResponse},
       {"ROLE", key::kRole},
       {"STOP_REASON", key::kStopReason},
       {"TYPE", key::kType},
       {"URI", key::kUri}});
  // FUNCTION is the type of a tool definition made from a Tool record. TOOL is the role of the
  // message that collects tool results.
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in the LM trace content schema.",
      {{"FUNCTION", input_type::kFunction},
       {"TOOL", input_type::kTool}});
  // The group mixes several uses: part types, the modalities of an attachment (AUDIO, DOCUMENT,
  // IMAGE, VIDEO), the fallback finish reason STOP, the usage status INVALID and the text that
  // replaces non-text code output. TOOL_CALL serves both as a part type and as a finish reason.
  m.attr("OutputType") = rt::enums::make_constants(
      "OutputType", kModule, "Defines valid output types in the LM trace content schema.",
      {{"ATTACHMENT_PLACEHOLDER", output_type::kAttachmentPlaceholder},
       {"AUDIO", output_type::kAudio},
       {"BLOB", output_type::kBlob},
       {"CITATION", output_type::kCitation},
       {"CODE_EXEC_RESULT", output_type::kCodeExecResult},
       {"DOCUMENT", output_type::kDocument},
       {"FILE", output_type::kFile},
       {"IMAGE", output_type::kImage},
       {"INVALID", output_type::kInvalid},
       {"MCP_CALL", output_type::kMcpCall},
       {"REASONING", output_type::kReasoning},
       {"STOP", output_type::kStop},
       {"STRUCTURED", output_type::kStructured},
       {"TEXT", output_type::kText},
       {"TOOL_CALL", output_type::kToolCall},
       {"TOOL_CALL_RESPONSE", output_type::kToolCallResponse},
       {"URI", output_type::kUri},
       {"VIDEO", output_type::kVideo}});
}

}  // namespace inference::observability
