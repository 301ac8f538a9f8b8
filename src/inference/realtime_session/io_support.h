// What the device, file and event streamers share: the realtime schema, pauses that
// tests can observe, the engines loaded on first use and the end of a child process.
#pragma once

#include "inference/realtime_session/modules.h"
#include "rt/coro/loop.h"
#include "rt/coro/task.h"
#include "rt/py/object.h"

namespace inference::realtime_session {

struct Schema {
  rt::py::Immortal event;                      // RealtimeEvent
  rt::py::Immortal input, output, activity;    // RealtimeEventType members
  rt::py::Immortal text, audio, image;         // RealtimeDataType members
  rt::py::Immortal text_complete;              // RealtimeActivityType.TEXT_COMPLETE
};
const Schema& schema();

// A new metadata mapping {"mime_type": mime} for one event.
nb::dict mime_metadata(const char* mime);

// `await asyncio.sleep(seconds)`, looked up at each call.
rt::coro::Task<void> pause(double seconds);

// An engine module (ravu_inference._audio, ...), imported when first needed.
nb::object engine(const char* name);

// `RealtimeEvent.<factory>(data, metadata)`.
nb::object make_event(const char* factory, nb::handle data, nb::handle metadata);

// Runs `play` (a speaker's write of one audio event); an OSError, the sign that the player
// or device has gone, is raised as a cancellation without cause, which ends the
// session's output task quietly.
rt::coro::Task<void> play_or_cancel(rt::coro::Task<void> play);

// Terminates a child (an asyncio Process) and reaps it: SIGTERM, up to 2 s, then SIGKILL
// and up to 2 s more, each overrun logged as a warning on `logger`. ProcessLookupError
// (the child is already gone) is ignored; other errors propagate.
rt::coro::Task<void> stop_child(nb::object process, nb::object logger);

// Runs the base class's `close` of `cls` on `self` after `body`, whatever `body` raised,
// and raises what `body` raised afterwards.
rt::coro::Task<void> close_after(rt::coro::Task<void> body, nb::object cls, nb::object self);

// The future of the loop's default executor running the Python callable `fn(*args)`.
template <class... A>
nb::object in_executor(nb::handle fn, A&&... args) {
  return rt::coro::running_loop().attr("run_in_executor")(nb::none(), fn, std::forward<A>(args)...);
}

// Runs `call` (an executor future just made) as the one blocking call in flight for
// `self`: a cancellation stops the wait, not the record of it, so that `wait_in_flight`
// can still wait for the thread to finish with the device.
rt::coro::Task<nb::object> tracked(nb::object self, nb::object call);

// Waits, ignoring its outcome, for the blocking call that `tracked` started and that may
// still run in a worker thread.
rt::coro::Task<void> wait_in_flight(nb::object self);

}  // namespace inference::realtime_session
