// A coroutine-shaped wrapper around an asyncio future, so the transport's results are
// accepted wherever a coroutine is (asyncio.create_task) and awaited as the future is.
#pragma once

#include <functional>

#include "rt/py/object.h"

namespace rt::http {

// An awaitable that is done already: awaiting it gives `value` (or raises the exception
// instance `error`) at once, with no future and no loop round trip.
nb::object ready(nb::object value);
nb::object ready_error(nb::object error);

// Futures of the loop made by the transport. The first done-callback added to one (the
// awaiting Task's wake-up, in practice) is kept aside: `resolve` with `wake` calls it at
// once when no Task is running (the transport resolves futures from loop callbacks), in
// place of scheduling it for the next pass of the loop; otherwise, and whenever the
// future is settled by anyone else, it is scheduled as asyncio does. Callbacks still run
// in the order they were added, each in its context.
namespace future {
// A pending future of `loop`.
nb::object make(nb::handle loop);
// `on_cancel(future)` is called once the future is cancelled (none: nothing is).
void set_on_cancel(nb::handle future, nb::handle on_cancel);
// Sets the result (or, with `error`, the exception instance) of a pending future. A
// KeyboardInterrupt or SystemExit of a woken Task is raised after the future is set.
// A coroutine object waiting on a signal (rt/coro/signal.h) stands for a future too:
// its signal is settled.
void resolve(nb::handle future, nb::handle value, bool error, bool wake);
// Whether `future` (or such a coroutine object) is done.
bool done(nb::handle future);
// The first done-callback of a future of ours and its context (borrowed), while it is
// kept aside: false once it is scheduled, or if there is none.
bool kept_callback(nb::handle future, PyObject** callback, PyObject** context);
}  // namespace future

class FutureCoroutine {
 public:
  using Start = std::function<nb::object(nb::handle owner)>;

  explicit FutureCoroutine(nb::object future) : future_(std::move(future)) {}
  // Made outside a running loop: `start(owner)` makes the future when first awaited.
  // `start` holds no Python objects of its own, so the GC sees every one (`owner`).
  FutureCoroutine(nb::object owner, Start start)
      : start_(std::move(start)), owner_(std::move(owner)) {}
  // Dropping it unawaited cancels the future (and so the transfer behind it).
  ~FutureCoroutine();
  FutureCoroutine(FutureCoroutine&&) noexcept = default;

  nb::object await_() {
    awaited_ = true;  // `await f()` drops this object at once: the iterator carries on
    return future().attr("__await__")();
  }
  nb::object send(nb::handle value);
  nb::object throw_(nb::args args);
  void close();

  int traverse(visitproc visit, void* arg) const;
  void clear();

  // Binds the class in `m` and registers it as a collections.abc.Coroutine.
  static void bind(nb::module_& m);

 private:
  nb::object iter();
  nb::object future();
  Start start_;
  nb::object owner_;
  nb::object future_;
  nb::object iter_;
  bool awaited_ = false;
};

}  // namespace rt::http
