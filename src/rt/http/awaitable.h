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
