// Futures of the loop for C++ code to settle (the transport's results and next items,
// the Task parked while C++ frames wait on a signal). The first done-callback added to
// one (the awaiting Task's wake-up, in practice) is kept aside: `resolve` with `wake`
// calls it at once when no Task is running (futures settled from loop callbacks), in
// place of scheduling it for the next pass of the loop; otherwise, and whenever the
// future is settled by anyone else, it is scheduled as asyncio does. Callbacks still run
// in the order they were added, each in its context.
#pragma once

#include "rt/py/object.h"

namespace rt::coro::future {

// A pending future of `loop`.
nb::object make(nb::handle loop);
// `on_cancel(future)` is called once the future is cancelled (none: nothing is).
void set_on_cancel(nb::handle future, nb::handle on_cancel);
// Sets the result (or, with `error`, the exception instance) of a pending future. A
// KeyboardInterrupt or SystemExit of a woken Task is raised after the future is set.
// A coroutine object waiting on a signal (signal.h) stands for a future too: its
// signal is settled.
void resolve(nb::handle future, nb::handle value, bool error, bool wake);
// Whether `future` (or such a coroutine object) is done.
bool done(nb::handle future);
// The first done-callback of a future of ours and its context (borrowed), while it is
// kept aside: false once it is scheduled, or if there is none.
bool kept_callback(nb::handle future, PyObject** callback, PyObject** context);

}  // namespace rt::coro::future
