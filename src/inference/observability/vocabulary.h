// The span attribute keys and the vocabulary of captured trace content: one source for
// the C++ writers and the Python constant classes built from them.
#pragma once

namespace inference::observability {

namespace span_attribute {
// Holds the fixed strings that a trace is written in, split into namespaces by the place a string
// takes: `span_attribute` names attributes of a span, `key` names fields inside captured content,
// and `input_type` and `output_type` hold the values that tell kinds of content apart. The split
// matters because one text can serve in two places, as "uri" does. Each constant is a pointer to a
// literal, so compare the text: `==` on two of them compares addresses.
inline constexpr const char* kComponentName = "ravu.component.name";
inline constexpr const char* kErrorType = "error.type";
inline constexpr const char* kInputMessages = "gen_ai.input.messages";
inline constexpr const char* kOperationName = "gen_ai.operation.name";
inline constexpr const char* kOutputMessages = "gen_ai.output.messages";
inline constexpr const char* kProviderName = "gen_ai.provider.name";
inline constexpr const char* kRequestModel = "gen_ai.request.model";
inline constexpr const char* kRequestStream = "gen_ai.request.stream";
// The `ravu.` prefix keeps this name out of the `gen_ai.` namespace, which OpenTelemetry uses for
// generative AI attributes.
inline constexpr const char* kResponseIsByok = "ravu.response.is_byok";
// A separate attribute from kProviderName, so a span can carry both without one overwriting the
// other.
inline constexpr const char* kResponseProviderName = "ravu.response.provider.name";
inline constexpr const char* kResponseTimeToFirstChunk = "gen_ai.response.time_to_first_chunk";
inline constexpr const char* kSystemInstructions = "gen_ai.system_instructions";
inline constexpr const char* kToolDefinitions = "gen_ai.tool.definitions";
inline constexpr const char* kUsageCacheReadInputTokens = "gen_ai.usage.cache_read.input_tokens";
inline constexpr const char* kUsageCacheWriteInputTokens = "gen_ai.usage.cache_write.input_tokens";
inline constexpr const char* kUsageInputTokens = "gen_ai.usage.input_tokens";
inline constexpr const char* kUsageOutputTokens = "gen_ai.usage.output_tokens";
inline constexpr const char* kUsageReasoningOutputTokens = "gen_ai.usage.reasoning.output_tokens";
inline constexpr const char* kUsageStatus = "ravu.usage.status";
inline constexpr const char* kUsageInvalidReason = "ravu.usage.invalid_reason";
}  // namespace span_attribute

namespace key {
inline constexpr const char* kArguments = "arguments";
inline constexpr const char* kCode = "code";
inline constexpr const char* kContent = "content";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kFileId = "file_id";
inline constexpr const char* kFinishReason = "finish_reason";
inline constexpr const char* kId = "id";
// The bare field name; the span attribute for the same flag is the dotted `ravu.response.is_byok`,
// and the two are not interchangeable.
inline constexpr const char* kIsByok = "is_byok";
inline constexpr const char* kMimeType = "mime_type";
inline constexpr const char* kModality = "modality";
inline constexpr const char* kName = "name";
inline constexpr const char* kOutput = "output";
inline constexpr const char* kParameters = "parameters";
inline constexpr const char* kParts = "parts";
inline constexpr const char* kProvider = "provider";
inline constexpr const char* kReason = "reason";
inline constexpr const char* kResponse = "response";
inline constexpr const char* kRole = "role";
inline constexpr const char* kStopReason = "stop_reason";
inline constexpr const char* kType = "type";
inline constexpr const char* kUri = "uri";
}  // namespace key

namespace input_type {
inline constexpr const char* kFunction = "function";
inline constexpr const char* kTool = "tool";
}  // namespace input_type

namespace output_type {
// The angle brackets keep this text from equalling one of the plain lower-case values around it.
inline constexpr const char* kAttachmentPlaceholder = "<attachment>";
inline constexpr const char* kAudio = "audio";
inline constexpr const char* kBlob = "blob";
inline constexpr const char* kCitation = "citation";
inline constexpr const char* kCodeExecResult = "code_exec_result";
inline constexpr const char* kDocument = "document";
inline constexpr const char* kFile = "file";
inline constexpr const char* kImage = "image";
inline constexpr const char* kInvalid = "invalid";
inline constexpr const char* kMcpCall = "mcp_call";
inline constexpr const char* kReasoning = "reasoning";
inline constexpr const char* kStop = "stop";
inline constexpr const char* kStructured = "structured";
inline constexpr const char* kText = "text";
// This text is also the beginning of "tool_call_response", so match the whole string: a prefix
// test would take a response for a call.
inline constexpr const char* kToolCall = "tool_call";
inline constexpr const char* kToolCallResponse = "tool_call_response";
// Same text as key::kUri, but here it is a value, not the name of a field.
inline constexpr const char* kUri = "uri";
inline constexpr const char* kVideo = "video";
}  // namespace output_type

}  // namespace inference::observability
