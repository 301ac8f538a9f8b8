// ravu_inference.realtime_session.output_streamer.output_streamer: the base of every
// output streamer. The session hands each output event to `handle`.
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Defines the Python base class that holds a streamer's run state and leaves the handling of
// events to subclasses. The `state` attribute doubles as the initialized flag: `initialize` sets
// it, `close` puts it back to None, and `_validate_initialization` raises while it is None.
// Subclasses call that check at the start of their own `handle`.
constexpr const char* kModule = "ravu_inference.realtime_session.output_streamer.output_streamer";

using rt::coro::Task;

Task<void> initialize(nb::object self, nb::object state) {
  co_await yield_once();
  // None is accepted as an argument, but a streamer given None still counts as not initialized.
  nb::setattr(self, "state", state);
  log_start_line(self);
}

Task<void> close(nb::object self) {
  co_await yield_once();
  // After this `_validate_initialization` raises again, until another `initialize` supplies a
  // state.
  nb::setattr(self, "state", nb::none());
}

void validate_initialization(nb::handle self) {
  if (self.attr("state").is_none()) raise_not_initialized(self);
}

}  // namespace

void init_output_streamer(nb::module_& m) {
  rt::py::ClassBuilder b("BaseOutputStreamer", kModule);
  b.doc("[BETA] A base class for output streamers.");
  add_streamer_members(b, kModule);
  b.method("initialize", rt::coro::async_fn(b.qualname("initialize"), &initialize),
           nb::arg("self"), nb::arg("state").none(),
           nb::sig(kInitializeOutputSig),
           "Keeps the run's state and logs the start line.");
  // Registered as abstract: the base supplies no handling, so a concrete streamer has to define
  // `handle` itself.
  add_abstract_coroutine(b, "handle", "Prints, plays, stores or forwards one output event.", true);
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig), "Drops the state.");
  b.method("_validate_initialization", &validate_initialization, nb::arg("self"),
           "Raises AttributeError unless the streamer holds a state.");
  m.attr("BaseOutputStreamer") = b.build();
  rt::py::set_all(m, {"BaseOutputStreamer"});
}

}  // namespace inference::realtime_session
