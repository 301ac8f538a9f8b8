// Reading a stream one item at a time from C++, whichever it is: one of ours, stepped
// directly (no Python call per item), or any Python asynchronous iterable, stepped
// through `__anext__` as `async for` would.
#pragma once

#include <optional>
#include <utility>

#include "rt/coro/task.h"

namespace rt::coro {

// `iterable.__aiter__()`.
nb::object aiter(nb::handle iterable);

// The next item of the asynchronous iterator `iterator` (its `__anext__()` awaited), or
// an invalid object at its end (StopAsyncIteration); any other error is raised.
Task<nb::object> anext(nb::object iterator);

// Ends an asynchronous iteration: an `__anext__` of ours raises StopAsyncIteration.
[[noreturn]] void stop_async_iteration();

// An item of a Python iterable taken as it is.
inline nb::object itself(nb::handle item) { return nb::borrow(item); }

// The items of a stream. `Native` is a stream of ours: its `next()` gives a
// `Task<std::optional<Item>>` (nothing at the end), awaited as it is, and its `close()` a
// `Task<void>`. Any other source is read as a Python asynchronous iterable, each item
// turned into an `Item` by `from_python` (a function, or an object that keeps state
// across the items).
template <class Native, class Item, class FromPython = Item (*)(nb::handle)>
class AsyncItems {
 public:
  // `native`: the stream of ours behind `source`, or nullptr to iterate `source`.
  AsyncItems(nb::object source, Native* native, FromPython from_python)
      : source_(std::move(source)), native_(native), from_python_(std::move(from_python)) {
    if (!native_) iterator_ = aiter(source_);
  }
  AsyncItems(const AsyncItems&) = delete;
  AsyncItems& operator=(const AsyncItems&) = delete;

  // Our stream, or nullptr.
  Native* native() const { return native_; }

  // The next item, or nothing at the end. Ours hands its own task back: no frame of
  // this adapter stands between the reader and the wire.
  Task<std::optional<Item>> next() {
    if (native_) return native_->next();
    return next_python();
  }

  // Stops reading our stream (a failed reader leaves the transfer no reason to go on);
  // a Python iterable is left to its owner.
  Task<void> close() {
    if (native_) co_await native_->close();
  }

 private:
  Task<std::optional<Item>> next_python() {
    nb::object item = co_await anext(iterator_);
    if (!item.is_valid()) co_return std::nullopt;
    co_return from_python_(item);
  }

  nb::object source_, iterator_;  // the source keeps our stream alive
  Native* native_;
  FromPython from_python_;
};

// No stream of ours: `AsyncItems<NoNative<Item>, Item>` reads a Python iterable only.
template <class Item>
struct NoNative {
  Task<std::optional<Item>> next() { co_return std::nullopt; }
  Task<void> close() { co_return; }
};

}  // namespace rt::coro
