// The one rule by which the runtime's per-loop state (the HTTP drivers, the gRPC
// connections) lets go of a loop at exit.
#pragma once

#include "rt/py/nanobind.h"

namespace rt::coro {

// At exit (rt::py::on_exit), for a loop that per-loop state holds: true when the loop is
// left behind (not running, so no one runs it again); its pending tasks' coroutines are
// then closed (abandon_tasks), so what their C++ frames hold is released while the
// interpreter can still free it, and the caller lets go of the loop and of what it keeps
// for it. False for a loop still running, or one that cannot say. Never throws.
bool left_at_exit(nanobind::handle loop) noexcept;

}  // namespace rt::coro
