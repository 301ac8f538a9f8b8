// What the streamed road of an invocation asks of its output transformer chain.
#pragma once

#include "rt/py/nanobind.h"

namespace inference::output_transformer {

namespace nb = nanobind;

// The event emitter that `streamer.emit(event)` would hand each event to as it is: that
// of a chain of the package's own class (its `emit` not replaced) that holds no
// transformer. Otherwise an invalid object, and `streamer.emit` is to be called.
nb::object untransformed_emitter(nb::handle streamer);

}  // namespace inference::output_transformer
