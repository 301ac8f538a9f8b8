// ravu_inference.realtime_session.input_streamer.input_streamer: the base of every input
// streamer. The session hands each one its state and input queue; the base logs the
// start line and gives concrete streamers their two checks.
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Holds the part of a streamer's life that concrete streamers share: `initialize` stores the run's
// state and queue, and `close` sets both back to None. Those two attributes are the only record of
// whether a streamer is usable, and `validate_initialization` reads them. `check_termination` asks
// the stored state whether the run is over, so it belongs between `initialize` and `close`.
constexpr const char* kModule = "ravu_inference.realtime_session.input_streamer.input_streamer";

using rt::coro::Task;

Task<void> initialize(nb::object self, nb::object state, nb::object input_queue) {
  co_await yield_once();
  // Both attributes are set with no suspension between them, so other tasks on the loop never see
  // one without the other.
  nb::setattr(self, "state", state);
  nb::setattr(self, "input_queue", input_queue);
  log_start_line(self);
}

Task<void> close(nb::object self) {
  co_await yield_once();
  nb::setattr(self, "state", nb::none());
  nb::setattr(self, "input_queue", nb::none());
}

void validate_initialization(nb::handle self) {
  // One missing value is enough to fail, so a caller that passes None for either to `initialize`
  // is caught here too.
  if (self.attr("input_queue").is_none() || self.attr("state").is_none())
    raise_not_initialized(self);
}

Task<void> check_termination(nb::object self) {
  co_await yield_once();
  // The state is read after the yield, so a termination set by another task during that turn of
  // the loop is noticed. Once `close` has set the state to None, this lookup raises
  // AttributeError.
  if (nb::cast<bool>(self.attr("state").attr("get_terminated")())) raise_cancelled();
}

}  // namespace

void init_input_streamer(nb::module_& m) {
  rt::py::ClassBuilder b("BaseInputStreamer", kModule);
  b.doc("[BETA] A base class for input streamers.");
  add_streamer_members(b, kModule);
  // The class-level None lets the check above work on an instance whose `initialize` has not run.
  b.attr("input_queue", nb::none());
  rt::py::attribute_types(b, {{"input_queue", "asyncio.Queue[RealtimeEvent] | None"}});
  b.method("initialize", rt::coro::async_fn(b.qualname("initialize"), &initialize),
           nb::arg("self"), nb::arg("state").none(), nb::arg("input_queue").none(),
           nb::sig(kInitializeInputSig),
           "Keeps the run's state and input queue and logs the start line.");
  add_abstract_coroutine(b, "stream_input",
                         "Puts the streamer's events on the input queue until its source ends, "
                         "the run is terminated or its task is cancelled.",
                         false);
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig), "Drops the state and the input queue.");
  b.method("_validate_initialization", &validate_initialization, nb::arg("self"),
           "Raises AttributeError unless the streamer holds a queue and a state.");
  b.method("_check_termination",
           rt::coro::async_fn(b.qualname("_check_termination"), &check_termination),
           nb::arg("self"), nb::sig("def _check_termination(self) -> None"),
           "Yields to the loop once, then raises CancelledError once the run is terminated.");
  m.attr("BaseInputStreamer") = b.build();
  rt::py::set_all(m, {"BaseInputStreamer"});
}

}  // namespace inference::realtime_session
