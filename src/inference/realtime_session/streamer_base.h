// What the input and output streamer bases share: the start line, the class-level
// members and the abstract hook of each; and the annotations of the hooks that every
// provider's session and orchestrator implement.
#pragma once

#include "inference/realtime_session/modules.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"

namespace inference::realtime_session {

// The signatures of the streamer hooks, which every override keeps.
inline constexpr const char* kInitializeInputSig =
    "def initialize(self, state: RealtimeState, "
    "input_queue: asyncio.Queue[RealtimeEvent]) -> None";
inline constexpr const char* kInitializeOutputSig =
    "def initialize(self, state: RealtimeState) -> None";
inline constexpr const char* kStreamInputSig = "def stream_input(self) -> None";
inline constexpr const char* kHandleSig = "def handle(self, event: RealtimeEvent) -> None";
inline constexpr const char* kCloseSig = "def close(self) -> None";

// Logs "Starting '<class name>'. " + `_additional_message` at info on `self._logger`.
void log_start_line(nb::handle self);

// `raise CancelledError()`.
[[noreturn]] void raise_cancelled();

// Whether the running task is being cancelled from outside, rather than a callee
// raising the cancellation on its own (the way a conversation ends normally).
bool cancelled_from_outside();

// The members every streamer base declares at class level: `state` (none),
// `_additional_message` (empty) and `_logger`, the logger of `module`.
void add_streamer_members(rt::py::ClassBuilder& b, const char* module);

// The annotations of what every provider's orchestrator shares: the constructor (the
// tool map too when `tools`) and the loops the class defines.
void annotate_orchestrator(rt::py::ClassBuilder& b, bool tools);

// The annotations of a session's method `name` that runs one attempt:
// `_start(input_streamers, output_streamers, state)` and its like.
void annotate_session_run(rt::py::ClassBuilder& b, const char* name);

// The body of an abstract coroutine method: raises NotImplementedError.
rt::coro::Task<void> not_implemented();

// An abstract coroutine method (self, or self and event) whose own body raises
// NotImplementedError.
void add_abstract_coroutine(rt::py::ClassBuilder& b, const char* name, const char* doc,
                            bool takes_event);

}  // namespace inference::realtime_session
