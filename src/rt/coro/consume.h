// Reading a stream to its end from C++: each item goes through one step, is marked as a
// chunk first, and the stream is closed on every way out.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "rt/coro/task.h"

namespace rt::coro {

// `co_await consume(items, mark, step)`: takes the items of `items` one at a time (its
// `next()` is awaited; an item is an optional or a pointer, empty at the end), calls
// `mark()` and then `step(item)`, awaiting what the step gives when it is a Task (an empty
// Task: nothing to wait for). Whatever ends the reading (the end of the items, a failure
// of the stream, of the mark or of the step, a cancellation thrown in), `items.close()` runs
// (awaited when it is a Task) before consume returns or rethrows; closing a stream that
// ended costs nothing. A check after the end (a marker that must have come) is the
// caller's, after consume returns.
//
// `mark` and `step` are named objects of the caller (the GCC 12 rule on temporaries in
// co_await): `auto step = [&](Item item) -> Task<void> {...}; co_await consume(items, mark, step);`.
template <class Items, class Mark, class Step>
Task<void> consume(Items& items, Mark& mark, Step& step) {
  std::exception_ptr failure;
  try {
    for (;;) {
      auto item = co_await items.next();
      if (!item) break;
      mark();
      using Result = decltype(step(std::move(*item)));
      if constexpr (std::is_void_v<Result>) {
        step(std::move(*item));
      } else {
        Result pending = step(std::move(*item));
        if (pending) co_await std::move(pending);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if constexpr (std::is_void_v<decltype(items.close())>)
    items.close();
  else
    co_await items.close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rt::coro
