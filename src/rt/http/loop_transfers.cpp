// The transfers of the loop driver: adding one, its read timeout, finishing, stopping
// and resuming it, and closing the driver with whatever is still in flight.
#include "rt/http/loop_driver.h"

#include "rt/coro/loop.h"
#include "rt/http/loop_pass.h"
#include "rt/http/read_timeout.h"
#include "rt/http/reset_flush.h"

#include <unistd.h>

#include <utility>

namespace rt::http {

using rt::coro::loop_closed;
using rt::coro::report;

nb::object LoopDriver::add(std::shared_ptr<Transfer> t) {
  Pass pass(*this);
  PoolSettings pool = pool_settings();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pool.max_idle);
  curl_easy_setopt(t->easy, CURLOPT_MAXAGE_CONN, pool.idle_timeout);
  probe_.idle_timeout = pool.idle_timeout;
  t->driver = this;
  t->dirty_list = &dirty_;
  t->loop = loop_;
  t->future = create_future();
  watch(*t, t->future);
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
  t->active = true;
  active_.emplace(t.get(), t);
  // Its clocks start here, whatever holds it afterwards (held_deadlines.h).
  CURLMcode rc;
  {
    InCurl busy(in_curl_);
    rc = curl_multi_add_handle(multi_, t->easy);
  }
  if (rc != CURLM_OK) {
    active_.erase(t.get());
    t->active = false;
    t->driver = nullptr;
    t->dirty_list = nullptr;
    throw std::runtime_error(curl_multi_strerror(rc));
  }
  held_.add(*t);
  if (t->read_timeout > 0) check_read_timeout(*t);
  return t->future;
}

void LoopDriver::check_read_timeout(Transfer& t) {
  if (t.active && !arm_read_timeout(t, call_later_, on_read_timeout_)) stop(t);
}

void LoopDriver::read_timeout_fired(uintptr_t id) {
  auto it = active_.find(read_timeout_transfer(id));
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  Pass pass(*this, true);
  check_read_timeout(*t);
}

// The one timer of the held transfers' deadlines, for the earliest of them.
void LoopDriver::arm_held() noexcept {
  try {
    Clock::time_point when = held_.earliest();
    double seconds = std::max(0.0, std::chrono::duration<double>(when - Clock::now()).count());
    if (nb::object old = std::move(held_.timer); old.is_valid()) old.attr("cancel")();
    held_.timer_when = when;
    held_.timer = call_later_(seconds, on_held_);
  } catch (...) {
    if (!loop_closed(loop_)) report("arming the timeouts of held HTTP transfers");
  }
}

void LoopDriver::held_fired() {
  held_.timer.reset();
  std::vector<std::shared_ptr<Transfer>> expired;
  for (Transfer* t : held_.expired(Clock::now()))
    if (auto it = active_.find(t); it != active_.end()) expired.push_back(it->second);
  Pass pass(*this, true);  // re-arms the timer for the next deadline as it ends
  for (auto& t : expired) stop(*t);
}

void LoopDriver::finish(Transfer& t, CURLcode result) {
  std::shared_ptr<Transfer> keep = t.shared_from_this();
  {
    InCurl busy(in_curl_);
    curl_multi_remove_handle(multi_, t.easy);
  }
  active_.erase(&t);
  if (active_.empty()) probe_.all_ended();
  t.active = false;
  t.finished = true;
  if (!t.stream) t.content_ready = true;
  if (t.result == CURLE_OK) t.result = result;
  t.collect_info();
  t.release(&easy_pool_);
  t.mark_dirty();
  t.driver = nullptr;  // only transfers in flight use the driver
  t.dirty_list = nullptr;
  held_.remove(t);
  cancel_read_timeout(t);
}

void LoopDriver::stop(Transfer& t) {
  if (!t.active || left_by_fork()) return;
  if (in_curl_) {
    // Removing a handle while curl is using it would pull the transfer from under it.
    deferred_stops_.push_back(t.shared_from_this());
    return;
  }
  Pass pass(*this);
  if (t.result == CURLE_OK && t.error == ErrorKind::Transport) {
    t.result = CURLE_ABORTED_BY_CALLBACK;
    t.error_text = "The transfer was stopped";
  }
  // The server learns at once that the answer is not read any more (reset_flush.h).
  Endpoints connection = close_after(t);
  finish(t, t.result);
  InCurl busy(in_curl_);
  send_pending(connection, active_);
}

void LoopDriver::resume(Transfer& t) {
  if (!t.paused || !t.active) return;
  Pass pass(*this);
  t.paused = false;
  InCurl busy(in_curl_);
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void LoopDriver::close(bool settle) noexcept {
  if (!multi_ || closing_ || left_by_fork()) return;
  if (in_curl_) {
    close_requested_ = true;
    return;
  }
  // A close entered meanwhile (by Python code run below, on this thread or another one)
  // leaves the work to this one.
  closing_ = true;
  ++depth_;  // entries made meanwhile (by Python code run below) do not flush
  bool flushing = std::exchange(flushing_, true);
  bool drop = !settle || loop_closed(loop_);
  while (!active_.empty()) {
    Transfer& t = *active_.begin()->second;
    t.close_by_client();
    finish(t, t.result);
  }
  deferred_stops_.clear();
  while (!dirty_.empty()) {
    std::vector<std::shared_ptr<Transfer>> batch;
    batch.swap(dirty_);
    for (auto& t : batch) {
      t->dirty = false;
      if (drop) {
        // Nothing will run on that loop again (or nobody can see the futures any more):
        // they are dropped, not resolved.
        t->future.reset();
        t->waiter.reset();
        t->consumer = nullptr;
        t->consumer_owner.reset();
      } else {
        notify(*t);
      }
    }
  }
  try {
    loop_.attr("remove_reader")(epoll_);
  } catch (...) {
    report("closing an HTTP client");
  }
  for (nb::object* timer : {&timer_, &probe_.timer, &held_.timer}) {
    if (nb::object t = std::move(*timer); t.is_valid()) {
      try {
        t.attr("cancel")();
      } catch (...) {
        report("closing an HTTP client");
      }
    }
  }
  timer_changed_ = false;
  deadline_.reset();
  {
    InCurl busy(in_curl_);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);
    probe_.cleanup();
    easy_pool_.clear();
    curl_share_cleanup(share_);
  }
  multi_ = nullptr;
  share_ = nullptr;
  sockets_.clear();
  connections_ = 0;
  ::close(std::exchange(epoll_, -1));
  flushing_ = flushing;
  --depth_;
}

}  // namespace rt::http
