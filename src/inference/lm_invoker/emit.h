// How an invocation sends its streamed events on.
#pragma once

#include "rt/py/nanobind.h"

namespace inference::lm_invoker {

namespace nb = nanobind;

// `streamer.emit(event)`: the awaitable to await. The call's own output chain, when it
// transforms nothing, is passed by at once: the awaitable is its event emitter's.
nb::object emit_event(nb::handle streamer, nb::handle event);

}  // namespace inference::lm_invoker
