// The asyncio side of the loop driver: the futures of its transfers (a response, the
// next item of a streamed body), settled after curl has returned, and the cancelling of
// one, which stops its transfer.
#include "rt/http/loop_driver.h"

#include "rt/coro/future.h"
#include "rt/coro/loop.h"

namespace rt::http {

using rt::coro::loop_closed;
using rt::coro::report;

nb::object LoopDriver::create_future() const { return rt::coro::future::make(loop_); }

// Settles a future of a transfer. From a loop callback its awaiting Task is woken at
// once; a KeyboardInterrupt or SystemExit it raises is kept for the loop.
void LoopDriver::resolve(nb::handle f, nb::handle value, bool error) {
  try {
    rt::coro::future::resolve(f, value, error, from_loop_);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_KeyboardInterrupt) && !e.matches(PyExc_SystemExit)) throw;
    if (!interrupt_) interrupt_.emplace(std::move(e));
  }
}

void LoopDriver::raise_interrupt() {
  if (!interrupt_) return;
  nb::python_error e = std::move(*interrupt_);
  interrupt_.reset();
  throw e;
}

// A cancelled future stops its transfer: the future calls back when it is cancelled
// (resolving it withdraws the callback).
void LoopDriver::watch(Transfer&, nb::handle future) {
  rt::coro::future::set_on_cancel(future, on_future_done_);
}

// The transfer whose response or next item `future` is: cancelling is rare, so it is
// looked for among those in flight rather than noted for every wait.
void LoopDriver::on_done(nb::handle future) {
  std::shared_ptr<Transfer> t;
  for (const auto& [p, candidate] : active_)
    if (candidate->future.is(future) || candidate->waiter.is(future)) t = candidate;
  if (t && nb::cast<bool>(future.attr("cancelled")())) stop(*t);
}

void LoopDriver::wait_for_item(Transfer& t, nb::object waiter, Consumer* consumer,
                               nb::object owner) {
  t.waiter = std::move(waiter);
  t.consumer = consumer;
  t.consumer_owner = std::move(owner);
  watch(t, t.waiter);
}

// Completes what waits on `t`: its Response future and a pending next-item future.
// A failure is reported and does not keep the other transfers' futures waiting.
void LoopDriver::notify(Transfer& t) noexcept {
  t.drop_request();
  try {
    if (t.future.is_valid() && (t.finished || (t.stream && t.headers_done))) {
      nb::object f = std::move(t.future);
      if (!rt::coro::future::done(f)) {
        if (t.failed())
          resolve(f, t.make_error(), true);
        else
          resolve(f, nb::cast(Response(t.shared_from_this()), nb::rv_policy::move), false);
      }
    }
  } catch (...) {
    if (!loop_closed(loop_)) report("completing an HTTP request");
  }
  if (!t.waiter.is_valid()) return;
  try {
    nb::object item, error;
    if (!t.consumer) {
      error = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError,
                                            nb::str("The body iterator is gone").ptr()));
    } else {
      try {
        item = t.consumer->pull();
        if (!item.is_valid()) return;  // still waiting
      } catch (nb::python_error& e) {
        error = rt::py::error_value(e);
      }
    }
    nb::object waiter = std::move(t.waiter);
    nb::object owner = std::move(t.consumer_owner);
    t.consumer = nullptr;
    if (rt::coro::future::done(waiter)) return;
    resolve(waiter, error.is_valid() ? error : item, error.is_valid());
  } catch (...) {
    if (!loop_closed(loop_)) report("completing the next item of an HTTP body");
  }
}

int LoopDriver::traverse(visitproc visit, void* arg) const {
  if (depth_ > 0) return 0;
  for (const auto& [p, t] : active_) {
    Py_VISIT(t->future.ptr());
    Py_VISIT(t->waiter.ptr());
    Py_VISIT(t->consumer_owner.ptr());
  }
  return 0;
}
}  // namespace rt::http
