// ravu_inference.schema.enums: the closed vocabularies shared by the package.
#include "inference/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::schema {

// Creates the package's string enums and sets each one on the enums module through one small
// helper. Unlike the record modules, nothing is deferred: the enums exist as soon as this function
// returns, and the build functions of other modules look them up by dotted path. Those builders
// also fetch members by attribute name, so the upper-case names are as much a contract as the
// lower-case values that are stored and compared.
void init_enums() {
  constexpr const char* kModule = "ravu_inference.schema.enums";
  nb::module_ m = rt::py::define_module(kModule, "Defines the enums used in the schema.");
  // One name serves as both the class name and the module attribute, so the two cannot drift
  // apart.
  auto add = [&](const char* name, const char* doc, rt::enums::Members members) {
    m.attr(name) = rt::enums::make_str_enum(name, kModule, doc, members);
  };
  add("AttachmentType", "Defines valid attachment types.",
      {{"AUDIO", "audio"}, {"DOCUMENT", "document"}, {"IMAGE", "image"}, {"VIDEO", "video"}});
  add("BatchStatus", "Defines the status of a batch job.",
      {{"IN_PROGRESS", "in_progress"},
       {"FINISHED", "finished"},
       {"FAILED", "failed"},
       {"CANCELING", "canceling"},
       {"EXPIRED", "expired"},
       {"UNKNOWN", "unknown"}});
  add("NativeToolType", "Defines valid types for native tools.",
      {{"CODE_INTERPRETER", "code_interpreter"},
       {"DATA_STORE", "data_store"},
       {"IMAGE_GENERATION", "image_generation"},
       {"MCP_CONNECTOR", "mcp_connector"},
       {"MCP_SERVER", "mcp_server"},
       {"SKILL", "skill"},
       {"WEB_SEARCH", "web_search"}});
  // The LM output module repeats these member names in its own table, so a rename here breaks its
  // build step, and a new member gets no accessor there until a kind is added.
  add("LMOutputType", "Defines valid types for language model outputs.",
      {{"TEXT", "text"},
       {"STRUCTURED", "structured"},
       {"ATTACHMENT", "attachment"},
       {"TOOL_CALL", "tool_call"},
       {"THINKING", "thinking"},
       {"CITATION", "citation"},
       {"CODE_EXEC_RESULT", "code_exec_result"},
       {"MCP_CALL", "mcp_call"}});
  // Both decision-model modules fetch these three members by name; a question and its answer share
  // the same tag.
  add("DMQuestionType", "Defines valid decision model question and answer types.",
      {{"NOUL", "noul"}, {"CHOICE", "choice"}, {"SCORE", "score"}});
  add("InputTransformerType", "Defines valid types for input transformers.",
      {{"FILTER_EMPTY", "filter_empty"}, {"IDENTITY", "identity"}});
  add("OutputTransformerType", "Defines valid types for output transformers.",
      {{"EVENT_FILTER", "event_filter"},
       {"IDENTITY", "identity"},
       {"JSON", "json"},
       {"THINK_TAG", "think_tag"},
       {"VALIDATION", "validation"}});
  add("ValidationOutputMode", "Defines valid modes for validation output transformers.",
      {{"ALL", "all"}, {"ANY", "any"}});
  add("OperationType", "Defines valid operation types.",
      {{"BATCH", "batch"}, {"DATA_STORE", "data_store"}, {"FILE", "file"}, {"SKILL", "skill"}});
  add("ActivityType", "Defines valid activity types.",
      {{"FIND_IN_PAGE", "find_in_page"},
       {"MCP_CALL", "mcp_call"},
       {"MCP_LIST_TOOLS", "mcp_list_tools"},
       {"OPEN_PAGE", "open_page"},
       {"SEARCH", "search"},
       {"WEB_SEARCH", "web_search"}});
  // The history formatter fetches USER and ASSISTANT by name and leaves other roles unwrapped.
  add("MessageRole", "Defines valid message roles.",
      {{"SYSTEM", "system"}, {"USER", "user"}, {"ASSISTANT", "assistant"}});
  add("VectorFuserType", "Defines valid types for vector fusers.",
      {{"AVERAGE", "average"}, {"SUM", "sum"}});
  // The values here are upper case, unlike those of the other enums, so "right" is not a value of
  // this one.
  add("TruncateSide", "Enumeration for truncation sides.", {{"RIGHT", "RIGHT"}, {"LEFT", "LEFT"}});
  add("JinjaEnvType", "Enumeration for Jinja environment types.",
      {{"JINJA_DEFAULT", "jinja_default"}, {"RESTRICTED", "restricted"}});
  add("WebSearchKey", "Defines valid web search keys.",
      {{"PATTERN", "pattern"},
       {"QUERY", "query"},
       {"SOURCES", "sources"},
       {"TYPE", "type"},
       {"URL", "url"}});
  add("ClientLifecycle", "Defines the lifecycle of an invoker's underlying provider client.",
      {{"EPHEMERAL", "ephemeral"}, {"PERSISTENT", "persistent"}});
}

}  // namespace inference::schema
