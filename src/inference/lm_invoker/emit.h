// How an invocation sends its streamed events on.
#pragma once

#include <utility>

#include "rt/coro/task.h"
#include "rt/py/nanobind.h"

namespace inference::lm_invoker {

namespace nb = nanobind;

// `streamer.emit(event)`: the awaitable to await. The call's own output chain, when it
// transforms nothing, is passed by at once: the awaitable is its event emitter's.
nb::object emit_event(nb::handle streamer, nb::handle event);

// Awaits `streamer.emit(event)`.
inline rt::coro::Task<void> emit(nb::handle streamer, nb::object event) {
  nb::object emitted = emit_event(streamer, event);
  co_await rt::coro::await_py(std::move(emitted));
}

}  // namespace inference::lm_invoker
