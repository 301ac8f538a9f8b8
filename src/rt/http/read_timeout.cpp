/*
 * Arms and cancels the loop timer behind a transfer's read timeout; the handle kept in
 * `read_timer` is what links the two calls.
 */
#include "rt/http/read_timeout.h"

#include "rt/coro/loop.h"

namespace rt::http {

bool arm_read_timeout(Transfer& t, nb::handle call_later, nb::handle check) {
  double left = t.idle_left(Clock::now());
  if (left <= 0) {
    t.time_out();
    return false;
  }
  t.read_timer = call_later(left, check, read_timeout_id(t));
  return true;
}

void cancel_read_timeout(Transfer& t) noexcept {
  // Moved out first, so the transfer no longer holds the timer whatever happens in the call.
  if (nb::object timer = std::move(t.read_timer); timer.is_valid()) {
    try {
      timer.attr("cancel")();
    } catch (...) {
      rt::coro::report("cancelling the read timeout of an HTTP transfer");
    }
  }
}

}  // namespace rt::http
