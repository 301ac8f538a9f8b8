/*
 * Hands a response's body to its readers from the buffer of the transfer behind it, and lets them
 * wait when that buffer is empty. All state lives in the shared Transfer: a reader takes chunks
 * with next(), and on Wait registers a future and a consumer with the loop driver. ItemWait does
 * the same for a C++ coroutine and can withdraw the wait. Waiting needs a transfer that still has
 * its driver.
 */
#include "rt/http/body_source.h"

#include <stdexcept>

#include "rt/http/loop_driver.h"

namespace rt::http {

BodySource::Step BodySource::next(std::string& chunk) {
  Transfer& t = *r_.transfer();
  if (!t.stream || t.content_ready) return Step::Whole;
  if (t.chunks.empty()) {
    // Resuming may fill the queue at once, so it is looked at again before answering. The end or
    // failure is reported only when the queue is empty, so chunks that came before a failure are
    // still handed out.
    if (t.paused && t.driver) t.driver->resume(t);
    if (t.chunks.empty()) {
      if (!t.finished) return Step::Wait;
      return t.failed() ? Step::Failed : Step::End;
    }
  }
  chunk = std::move(t.chunks.front());
  t.chunks.pop_front();
  t.buffered -= chunk.size();
  // Resumes only below half the mark, so that a reader near it does not pause and resume the
  // transfer on every chunk.
  if (t.paused && t.buffered < kHighWater / 2 && t.driver) t.driver->resume(t);
  return Step::Chunk;
}

const std::string& BodySource::whole() const { return r_.transfer()->content; }

nb::object BodySource::error() const { return r_.transfer()->make_error(); }

bool BodySource::closed_by_client() {
  Transfer& t = *r_.transfer();
  if (!t.client_closed) return false;
  t.chunks.clear();
  t.buffered = 0;
  return true;
}

const std::string& BodySource::keep_whole(std::string&& body) {
  Transfer& t = *r_.transfer();
  t.content = std::move(body);
  t.content_ready = true;
  return t.content;
}

bool BodySource::awaited() const { return r_.transfer()->waiter.is_valid(); }

bool BodySource::live() const { return r_.transfer()->driver != nullptr; }

nb::object BodySource::make_future() const {
  if (LoopDriver* driver = r_.transfer()->driver) return driver->create_future();
  static constinit rt::py::Once get_running_loop{[] { return rt::py::lookup("asyncio.get_running_loop"); }};
  return get_running_loop().attr("create_future")();
}

void BodySource::wait(nb::object future, Consumer* consumer, nb::object owner) {
  Transfer& t = *r_.transfer();
  // Without a driver nothing would ever settle the future.
  if (!t.driver) throw std::runtime_error("The transfer of this body has stopped");
  t.driver->wait_for_item(t, std::move(future), consumer, std::move(owner));
}

void BodySource::forget(const Consumer* consumer) {
  Transfer& t = *r_.transfer();
  // Another reader may have registered since; its entry is left alone.
  if (t.consumer == consumer) t.consumer = nullptr;
}

// Works once, as `owner_` is moved away. `waiter_` is a borrowed handle, kept for disarm() to
// compare by identity.
void ItemWait::arm(nb::handle waiter) {
  if (!t_->driver) throw std::runtime_error("The transfer of this body has stopped");
  waiter_ = waiter;
  t_->driver->wait_for_item(*t_, nb::borrow(waiter), consumer_, std::move(owner_));
}

void ItemWait::disarm(bool stop) noexcept {
  Transfer& t = *t_;
  // A different waiter means this wait was settled or replaced, so there is nothing to undo.
  if (!t.waiter.is(waiter_)) return;
  // Moved to locals so that the transfer's fields are empty before the references drop, which can
  // run Python code.
  nb::object waiter = std::move(t.waiter);
  nb::object owner = std::move(t.consumer_owner);
  t.consumer = nullptr;
  if (!stop || !t.driver) return;
  try {
    t.driver->stop(t);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("stopping an HTTP transfer whose reader was cancelled");
  } catch (...) {
  }
}

}  // namespace rt::http
