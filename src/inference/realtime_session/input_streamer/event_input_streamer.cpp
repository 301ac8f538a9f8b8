// ravu_inference.realtime_session.input_streamer.event_input_streamer: events the host
// application pushes straight onto a running session's input queue.
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// An event takes one synchronous step from the host to the session: `push` checks that the
// streamer is initialized, then hands the event to the queue that the base's `initialize` stored.
// The `stream_input` coroutine has nothing to wait for and finishes at once, so its end does not
// mean that no more events will come.
constexpr const char* kModule = "ravu_inference.realtime_session.input_streamer.event_input_streamer";

rt::coro::Task<void> stream_input(nb::object) { co_return; }

void push(nb::handle self, nb::object event) {
  // Before `initialize` and after `close` the queue is None; this check turns that case into the
  // base's AttributeError.
  self.attr("_validate_initialization")();
  // On a bounded queue that is full, `put_nowait` raises QueueFull to the caller, where an awaited
  // `put` would wait.
  self.attr("input_queue").attr("put_nowait")(event);
}

}  // namespace

void init_event_input_streamer(nb::module_& m) {
  rt::py::ClassBuilder b("EventInputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.input_streamer.input_streamer",
                     "BaseInputStreamer"));
  b.doc("[BETA] An input streamer fed by the host application: each pushed event goes "
        "straight onto the session's input queue.");
  b.attr("_additional_message", nb::str("Awaiting pushed input events."));
  b.method("stream_input", rt::coro::async_fn(b.qualname("stream_input"), &stream_input),
           nb::arg("self"), nb::sig(kStreamInputSig),
           "Returns at once: the events come through `push`.");
  b.method("push", &push, nb::arg("self"), nb::arg("event").none(),
           nb::sig("def push(self, event: RealtimeEvent) -> None"),
           "Puts `event` on the input queue without waiting; call it on the session's loop.");
  m.attr("EventInputStreamer") = b.build();
  rt::py::set_all(m, {"EventInputStreamer"});
}

}  // namespace inference::realtime_session
