/*
 * Builds realtime events for the streamers and ends the things they hold: child processes,
 * blocking calls and the base class's own state. Events come from a schema that is imported and
 * cached on first use. `tracked` and `wait_in_flight` work as a pair through the streamer's
 * `_call_in_flight` attribute, where the first records a call and the second waits for it. Helpers
 * with clean-up to await keep a Python error in a local and raise it afterwards, because C++
 * allows no `co_await` inside a catch handler.
 */
#include "inference/realtime_session/io_support.h"

#include <optional>

#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/loop.h"

namespace inference::realtime_session {

using rt::coro::Task;

const Schema& schema() {
  static constinit rt::py::OnceValue<Schema> s{[] {
    auto* out = new Schema();
    nb::object m = nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
    nb::object type = m.attr("RealtimeEventType"), data = m.attr("RealtimeDataType");
    out->event = m.attr("RealtimeEvent");
    out->input = type.attr("INPUT");
    out->output = type.attr("OUTPUT");
    out->activity = type.attr("ACTIVITY");
    out->text = data.attr("TEXT");
    out->audio = data.attr("AUDIO");
    out->image = data.attr("IMAGE");
    out->text_complete = m.attr("RealtimeActivityType").attr("TEXT_COMPLETE");
    return out;
  }};
  return *s;
}

nb::dict mime_metadata(const char* mime) {
  nb::dict d;
  d["mime_type"] = mime;
  return d;
}

Task<void> pause(double seconds) {
  co_await rt::coro::await_py(rt::py::import("asyncio").attr("sleep")(seconds));
}

nb::object engine(const char* name) { return rt::py::import(name); }

nb::object make_event(const char* factory, nb::handle data, nb::handle metadata) {
  return schema().event.attr(factory)(data, metadata);
}

namespace {

// Waits up to `seconds` for the child's exit; false when it did not exit in time.
Task<bool> reaped_within(nb::object process, double seconds) {
  static constinit rt::py::Once wait_for{[] { return rt::py::lookup("asyncio.wait_for"); }};
  std::optional<nb::python_error> error;
  try {
    // On a timeout `wait_for` cancels just the wait; the child itself is untouched, so the caller
    // can go on to a stronger signal and wait again.
    co_await rt::coro::await_py(wait_for(process.attr("wait")(), seconds));
  } catch (nb::python_error& e) {
    // Since Python 3.11 `asyncio.TimeoutError` is the builtin `TimeoutError`, so this one check
    // covers it.
    if (!e.matches(PyExc_TimeoutError)) error.emplace(std::move(e));
    else co_return false;
  }
  if (error) throw std::move(*error);
  co_return true;
}

// Closes the pipes the parent reads from the child. A reader that fell behind leaves its
// pipe paused, and until such a pipe has ended `Process.wait()` does not return (Python
// 3.11) even when the child is long dead.
void close_read_pipes(nb::handle process) {
  // A private attribute of asyncio's Process, hence the default: an object without it is left as
  // it is.
  nb::object transport = nb::getattr(process, "_transport", nb::none());
  if (transport.is_none()) return;
  // 1 is standard output and 2 standard error. A stream that was not piped has no transport, such
  // as one sent to DEVNULL.
  for (int fd : {1, 2}) {
    nb::object pipe = transport.attr("get_pipe_transport")(fd);
    if (!pipe.is_none()) pipe.attr("close")();
  }
}

Task<void> stop_child_or_raise(nb::object process, nb::object logger) {
  constexpr double kGrace = 2.0;
  process.attr("terminate")();
  close_read_pipes(process);
  if (co_await reaped_within(process, kGrace)) co_return;
  nb::object pid = process.attr("pid");
  logger.attr("warning")(nb::str("Child process %s ignored SIGTERM for %s s; killing it."), pid, kGrace);
  process.attr("kill")();
  // In the worst case the two waits take 2 + 2 = 4 seconds; after the last warning the coroutine
  // still returns normally.
  if (co_await reaped_within(process, kGrace)) co_return;
  logger.attr("warning")(nb::str("Child process %s did not exit %s s after SIGKILL."), pid, kGrace);
}

}  // namespace

Task<void> stop_child(nb::object process, nb::object logger) {
  std::optional<nb::python_error> error;
  try {
    co_await stop_child_or_raise(process, logger);
  } catch (nb::python_error& e) {
    // Comes from `terminate` or `kill` when the child has already exited.
    if (!e.matches(PyExc_ProcessLookupError)) error.emplace(std::move(e));
  }
  if (error) throw std::move(*error);
}

constexpr const char* kInFlight = "_call_in_flight";

Task<nb::object> tracked(nb::object self, nb::object call) {
  static constinit rt::py::Once shield{[] { return rt::py::lookup("asyncio.shield"); }};
  // Recorded before the await and cleared only after a result. When the await raises, the clearing
  // is skipped and the future stays here for `wait_in_flight`.
  nb::setattr(self, kInFlight, call);
  // The shield lets a cancellation end this await without cancelling `call`, whose thread could
  // not be interrupted anyway.
  nb::object result = co_await rt::coro::await_py(shield(call));
  nb::setattr(self, kInFlight, nb::none());
  co_return result;
}

Task<void> wait_in_flight(nb::object self) {
  static constinit rt::py::Once wait{[] { return rt::py::lookup("asyncio.wait"); }};
  nb::object call = nb::getattr(self, kInFlight, nb::none());
  if (call.is_none()) co_return;
  nb::list calls;
  calls.append(call);
  // `asyncio.wait` does not raise the future's own error. Its outcome is looked at below, with
  // `cancelled` asked first because `exception` raises on a cancelled future.
  co_await rt::coro::await_py(wait(calls));
  nb::setattr(self, kInFlight, nb::none());
  // Its outcome is no one's now; taking it keeps asyncio from reporting it as unretrieved.
  if (!truthy(call.attr("cancelled")())) call.attr("exception")();
}

Task<void> play_or_cancel(Task<void> play) {
  bool gone = false;
  try {
    co_await std::move(play);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
    // Only noted here: the cancellation is raised after the handler, once the OSError has been let
    // go.
    gone = true;
  }
  if (gone) raise_cancelled();
}

Task<void> close_after(Task<void> body, nb::object cls, nb::object self) {
  std::optional<nb::python_error> error;
  try {
    co_await std::move(body);
  } catch (nb::python_error& e) {
    // Any Python error is held, a cancellation included, so that the base's `close` is awaited in
    // each case.
    error.emplace(std::move(e));
  }
  co_await rt::coro::await_py(rt::py::super(cls, self).attr("close")());
  if (error) throw std::move(*error);
}

}  // namespace inference::realtime_session
