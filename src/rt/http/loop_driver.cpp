#include "rt/http/loop_driver.h"

namespace rt::http {
namespace {

bool future_done(nb::handle f) { return nb::cast<bool>(f.attr("done")()); }

}  // namespace

LoopDriver::LoopDriver(nb::handle loop) : loop_(nb::borrow(loop)) {
  create_future_ = loop_.attr("create_future");
  add_reader_ = loop_.attr("add_reader");
  remove_reader_ = loop_.attr("remove_reader");
  add_writer_ = loop_.attr("add_writer");
  remove_writer_ = loop_.attr("remove_writer");
  call_later_ = loop_.attr("call_later");
  call_soon_ = loop_.attr("call_soon");
  // The loop holds these callables only while this driver has them registered; the
  // destructor unregisters all of them, so `this` never dangles.
  on_readable_ = nb::cpp_function([this](int fd) { action(fd, CURL_CSELECT_IN); });
  on_writable_ = nb::cpp_function([this](int fd) { action(fd, CURL_CSELECT_OUT); });
  on_timeout_ = nb::cpp_function([this]() {
    timer_.reset();
    timer_soon_ = false;
    action(CURL_SOCKET_TIMEOUT, 0);
  });
  on_future_done_ = nb::cpp_function([this](nb::handle future) {
    auto it = watched_futures_.find(future.ptr());
    if (it == watched_futures_.end()) return;
    std::shared_ptr<Transfer> t = it->second.lock();
    watched_futures_.erase(it);
    if (t && t->active && nb::cast<bool>(future.attr("cancelled")())) stop(*t);
  });

  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (!multi_ || !share_) throw std::bad_alloc();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

LoopDriver::~LoopDriver() { close(); }

// curl asks to watch `fd` for `what`, or to forget it.
int LoopDriver::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* d = static_cast<LoopDriver*>(self);
  int want = what == CURL_POLL_REMOVE ? 0 : what;
  int& have = d->watched_[fd];
  try {
    if ((have & CURL_POLL_IN) && !(want & CURL_POLL_IN)) d->remove_reader_(fd);
    if ((have & CURL_POLL_OUT) && !(want & CURL_POLL_OUT)) d->remove_writer_(fd);
    if (!(have & CURL_POLL_IN) && (want & CURL_POLL_IN)) d->add_reader_(fd, d->on_readable_, fd);
    if (!(have & CURL_POLL_OUT) && (want & CURL_POLL_OUT)) d->add_writer_(fd, d->on_writable_, fd);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("watching a socket of an HTTP transfer");
    return -1;
  }
  have = want;
  if (want == 0) d->watched_.erase(fd);
  return 0;
}

// curl asks for one timer. A zero timeout is serviced soon from the loop, never
// from inside this callback.
int LoopDriver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* d = static_cast<LoopDriver*>(self);
  try {
    if (timeout_ms == 0 && d->timer_soon_) return 0;
    if (d->timer_.is_valid()) d->timer_.attr("cancel")();
    d->timer_.reset();
    d->timer_soon_ = timeout_ms == 0;
    if (timeout_ms == 0)
      d->timer_ = d->call_soon_(d->on_timeout_);
    else if (timeout_ms > 0)
      d->timer_ = d->call_later_(timeout_ms / 1000.0, d->on_timeout_);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("arming the timer of HTTP transfers");
    return -1;
  }
  return 0;
}

void LoopDriver::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  drain();
}

nb::object LoopDriver::add(std::shared_ptr<Transfer> t) {
  t->driver = this;
  t->dirty_list = &dirty_;
  t->loop = loop_;
  t->future = create_future_();
  watch(*t, t->future);
  if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK)
    throw std::runtime_error(curl_multi_strerror(rc));
  t->active = true;
  active_.emplace(t.get(), t);
  if (t->read_timeout > 0) check_read_timeout(*t);
  return t->future;
}

// A cancelled future stops its transfer: the loop calls back once it is done.
void LoopDriver::watch(Transfer& t, nb::handle future) {
  watched_futures_[future.ptr()] = t.weak_from_this();
  future.attr("add_done_callback")(on_future_done_);
}

// Arms (or re-arms) the read timeout check of `t`, or fails it once expired.
void LoopDriver::check_read_timeout(Transfer& t) {
  if (!t.active) return;
  double left = t.idle_left(Clock::now());
  if (left <= 0) {
    t.time_out();
    return stop(t);
  }
  std::weak_ptr<Transfer> weak = t.weak_from_this();
  t.read_timer = call_later_(left, nb::cpp_function([this, weak]() {
                               if (auto t = weak.lock()) check_read_timeout(*t);
                             }));
}

// Drains curl's finished transfers, then resolves the futures of changed ones.
void LoopDriver::drain() {
  CURLMsg* msg;
  int left = 0;
  while ((msg = curl_multi_info_read(multi_, &left))) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    finish(*t, msg->data.result);
  }
  while (!dirty_.empty()) {
    std::vector<std::shared_ptr<Transfer>> batch;
    batch.swap(dirty_);
    for (auto& t : batch) {
      t->dirty = false;
      notify(*t);
    }
  }
}

void LoopDriver::finish(Transfer& t, CURLcode result) {
  std::shared_ptr<Transfer> keep = t.shared_from_this();
  curl_multi_remove_handle(multi_, t.easy);
  active_.erase(&t);
  t.active = false;
  t.finished = true;
  if (!t.stream) t.content_ready = true;
  if (t.result == CURLE_OK) t.result = result;
  t.collect_info();
  t.release();
  if (t.read_timer.is_valid()) t.read_timer.attr("cancel")();
  t.read_timer.reset();
  t.mark_dirty();
  t.driver = nullptr;  // only transfers in flight use the driver
  t.dirty_list = nullptr;
}

void LoopDriver::stop(Transfer& t) {
  if (!t.active) return;
  if (t.result == CURLE_OK && t.error == ErrorKind::Transport) {
    t.result = CURLE_ABORTED_BY_CALLBACK;
    t.error_text = "The transfer was stopped";
  }
  finish(t, t.result);
  drain();
}

void LoopDriver::resume(Transfer& t) {
  if (!t.paused || !t.active) return;
  t.paused = false;
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void LoopDriver::wait_for_item(Transfer& t, nb::object waiter, Consumer* consumer,
                               nb::object owner) {
  t.waiter = std::move(waiter);
  t.consumer = consumer;
  t.consumer_owner = std::move(owner);
  watch(t, t.waiter);
}

// Completes what waits on `t`: its Response future and a pending next-item future.
void LoopDriver::notify(Transfer& t) {
  if (t.future.is_valid() && (t.finished || (t.stream && t.headers_done))) {
    nb::object f = std::move(t.future);
    if (!future_done(f)) {
      if (t.failed())
        f.attr("set_exception")(t.make_error());
      else
        f.attr("set_result")(nb::cast(Response(t.shared_from_this()), nb::rv_policy::move));
    }
  }
  if (!t.waiter.is_valid()) return;
  nb::object item, error;
  try {
    item = t.consumer->pull();
    if (!item.is_valid()) return;  // still waiting
  } catch (nb::python_error& e) {
    error = rt::py::error_value(e);
  }
  nb::object waiter = std::move(t.waiter);
  nb::object owner = std::move(t.consumer_owner);
  t.consumer = nullptr;
  if (future_done(waiter)) return;
  if (error.is_valid())
    waiter.attr("set_exception")(error);
  else
    waiter.attr("set_result")(item);
}

void LoopDriver::close() {
  if (!multi_) return;
  while (!active_.empty()) {
    Transfer& t = *active_.begin()->second;
    t.result = CURLE_ABORTED_BY_CALLBACK;
    t.error_text = "The client was closed";
    stop(t);
  }
  for (auto& [fd, have] : watched_) {
    try {
      if (have & CURL_POLL_IN) remove_reader_(fd);
      if (have & CURL_POLL_OUT) remove_writer_(fd);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("closing an HTTP client");
    }
  }
  watched_.clear();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  if (timer_.is_valid()) timer_.attr("cancel")();
  timer_.reset();
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
  multi_ = nullptr;
  share_ = nullptr;
  watched_futures_.clear();
}

}  // namespace rt::http
