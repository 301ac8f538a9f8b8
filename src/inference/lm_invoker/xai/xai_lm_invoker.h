// Internals shared by the translation units of ravu_inference.lm_invoker.xai_lm_invoker.
//
// XAILMInvoker reaches its hooks (`_process_*`, `_format_messages`, the parsers)
// through attribute lookup on `self`. Where the class keeps its own C++ hook, the call
// runs it directly and reads our client's protobuf replies in place; an override gets
// the reply objects themselves (any object with the attributes the hooks read works).
#pragma once

#include <string_view>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/xai/schema/xai.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker::xai {

constexpr const char* kModule = "ravu_inference.lm_invoker.xai_lm_invoker";
// The tool-call type of a server-side code execution in xAI's replies.
constexpr long kCodeExecutionToolCallType = 4;

using client_management::interned;
using client_management::truthy;

using rt::py::get;

// The processors of one reply, in the order a complete response runs them.
enum Hook : unsigned {
  kThinkings,
  kText,
  kToolCalls,
  kCodeExecResults,
  kAttachments,
  kCitations,
  kAnalytics,
  kThinkingDelta,
  kTextDelta,
  kToolCallDelta,
  kStandardOutput,
  kStreamingOutput,
  kHookCount
};

// Which hooks the class of `self` keeps as its own (a bit per Hook).
unsigned own_hooks(nb::handle self);
inline bool keeps(unsigned own, Hook h) { return own & (1u << h); }

// Whether the invoker has a native tool of the NativeToolType member `member`.
bool has_native_tool(nb::handle self, const char* member);

// Members of the class, added by the unit that implements them.
void add_output_members(rt::py::ClassBuilder& b);
void add_format_members(rt::py::ClassBuilder& b);
// Called once the class exists, to tell the hooks it keeps from overrides.
void init_hooks(nb::handle cls);

// `self._process_standard_output(result)`, run directly where the class keeps it.
nb::object standard_output(nb::handle self, nb::handle result);
// `await self._process_streaming_output(conversation, streamer)`, likewise.
rt::coro::Task<nb::object> streaming_output(nb::object self, nb::object conversation,
                                            nb::object streamer);

// ravu_inference._providers.xai.<name>, and its `chat` builders.
nb::object client_name(const char* name);
nb::object chat_builder(const char* name);

}  // namespace inference::lm_invoker::xai
