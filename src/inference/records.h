// The record classes of the data model that C++ code makes or tells apart, and the
// block events' factories: each found on first use (its module is filled then, so the
// import makes no record), once for the whole package.
#pragma once

#include "rt/py/lazy.h"

namespace inference::records {

inline constinit rt::py::Lazy attachment{"ravu_inference.schema.attachment.attachment.Attachment"};
inline constinit rt::py::Lazy chunk{"ravu_core.schema.chunk.Chunk"};
inline constinit rt::py::Lazy client_config{"ravu_inference.schema.config.ClientConfig"};
inline constinit rt::py::Lazy code_exec_result{"ravu_inference.schema.code_exec_result.CodeExecResult"};
inline constinit rt::py::Lazy dm_input{"ravu_inference.schema.dm_input.DMInput"};
inline constinit rt::py::Lazy dm_output{"ravu_inference.schema.dm_output.DMOutput"};
inline constinit rt::py::Lazy lm_output{"ravu_inference.schema.lm_output.LMOutput"};
inline constinit rt::py::Lazy mcp_call{"ravu_inference.schema.mcp.MCPCall"};
inline constinit rt::py::Lazy message{"ravu_inference.schema.message.Message"};
inline constinit rt::py::Lazy response_end{"ravu_inference.schema.events.ResponseEvent.end"};
inline constinit rt::py::Lazy response_event{"ravu_inference.schema.events.ResponseEvent"};
inline constinit rt::py::Lazy response_start{"ravu_inference.schema.events.ResponseEvent.start"};
inline constinit rt::py::Lazy stream_buffer{"ravu_inference.schema.stream_buffer.StreamBuffer"};
inline constinit rt::py::Lazy thinking{"ravu_inference.schema.thinking.Thinking"};
inline constinit rt::py::Lazy thinking_end{"ravu_inference.schema.events.ThinkingEvent.end"};
inline constinit rt::py::Lazy thinking_event{"ravu_inference.schema.events.ThinkingEvent"};
inline constinit rt::py::Lazy thinking_start{"ravu_inference.schema.events.ThinkingEvent.start"};
inline constinit rt::py::Lazy token_usage{"ravu_inference.schema.token_usage.TokenUsage"};
inline constinit rt::py::Lazy tool_call{"ravu_inference.schema.tool_call.ToolCall"};
inline constinit rt::py::Lazy tool_result{"ravu_inference.schema.tool_result.ToolResult"};
inline constinit rt::py::Lazy uploaded_attachment{"ravu_inference.schema.attachment.uploaded_attachment.UploadedAttachment"};
inline constinit rt::py::Lazy url_attachment{"ravu_inference.schema.attachment.url_attachment.URLAttachment"};

}  // namespace inference::records
