// curl's multi-socket contract on an asyncio loop: its socket callback (an epoll set
// the loop watches), its timer callback (one loop timer), and the draining of finished
// transfers; what the driver holds is described in loop_driver.h.
#include "rt/http/loop_driver.h"

#include "rt/coro/loop.h"
#include "rt/http/loop_pass.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace rt::http {

using rt::coro::loop_closed;
using rt::coro::report;

LoopDriver::LoopDriver(nb::handle loop) : loop_(nb::borrow(loop)) {
  call_later_ = loop_.attr("call_later");
  call_soon_ = loop_.attr("call_soon");

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (!multi_ || !share_) throw std::bad_alloc();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // The server's own limit of streams per HTTP/2 connection is the one that counts, not
  // curl's default of 100.
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, 100000L);
}

std::shared_ptr<LoopDriver> LoopDriver::create(nb::handle loop) {
  std::shared_ptr<LoopDriver> d(new LoopDriver(loop));
  // The loop may call these after the driver is gone: they hold it weakly.
  std::weak_ptr<LoopDriver> weak = d;
  auto entry = [weak]<class... Args>(void (LoopDriver::*step)(Args...)) {
    return nb::cpp_function([weak, step](Args... args) {
      if (auto d = weak.lock()) {
        ((*d).*step)(args...);
        d->raise_interrupt();
      }
    });
  };
  d->on_ready_ = entry(&LoopDriver::poll_sockets);
  d->on_timeout_ = entry(&LoopDriver::timer_fired);
  d->on_prune_ = entry(&LoopDriver::prune_fired);
  d->on_read_timeout_ = entry(&LoopDriver::read_timeout_fired);
  d->on_held_ = entry(&LoopDriver::held_fired);
  d->on_future_done_ = nb::cpp_function([weak](nb::handle future) {
    if (auto d = weak.lock()) d->on_done(future);
  });
  d->loop_.attr("add_reader")(d->epoll_, d->on_ready_);
  return d;
}

LoopDriver::~LoopDriver() {
  // Closed by its client before the last reference goes; this only frees curl's state.
  // A parent's is left as it is: curl would close the parent's connections.
  if (left_by_fork()) return;
  easy_pool_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  if (share_) curl_share_cleanup(share_);
  if (epoll_ >= 0) ::close(epoll_);
}

// Registers `events` for `fd` in the epoll set. Never runs Python (curl may be on the
// stack). A descriptor closed behind our back (curl's resolver closes its own) has left
// the set already; its number may come back as another socket.
bool LoopDriver::set_events(curl_socket_t fd, Socket& s, uint32_t events) {
  if (events == s.events) return true;
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  int op = !s.events ? EPOLL_CTL_ADD : events ? EPOLL_CTL_MOD : EPOLL_CTL_DEL;
  int rc = epoll_ctl(epoll_, op, fd, &e);
  if (rc != 0 && errno == ENOENT && op == EPOLL_CTL_MOD) rc = epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  if (rc != 0 && errno == EEXIST && op == EPOLL_CTL_ADD) rc = epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
  if (rc != 0 && op == EPOLL_CTL_DEL) rc = 0;  // gone already
  if (rc != 0) return false;
  s.events = events;
  return true;
}

// curl asks to watch `fd` for `what`, or to forget it. An idle connection keeps its
// read watch.
int LoopDriver::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* d = static_cast<LoopDriver*>(self);
  auto it = d->sockets_.try_emplace(fd).first;
  Socket& s = it->second;
  s.want = what == CURL_POLL_REMOVE ? 0 : what & (CURL_POLL_IN | CURL_POLL_OUT);
  uint32_t events = (s.want & CURL_POLL_IN ? uint32_t(EPOLLIN) : 0u) |
                    (s.want & CURL_POLL_OUT ? uint32_t(EPOLLOUT) : 0u);
  if (s.connection) events |= s.events & EPOLLIN;  // idle: kept
  if (!d->set_events(fd, s, events)) return -1;
  if (!s.events && !s.connection) d->sockets_.erase(it);
  return 0;
}

// curl asks for one timer (-1 for none): recorded for flush(). A zero timeout is
// serviced soon from the loop.
int LoopDriver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* d = static_cast<LoopDriver*>(self);
  d->timer_ms_ = timeout_ms;
  d->timer_changed_ = true;
  return 0;
}

// curl closes a connection's socket: it leaves the set first.
int LoopDriver::on_close_socket(void* self, curl_socket_t fd) {
  auto* d = static_cast<LoopDriver*>(self);
  if (auto it = d->sockets_.find(fd); it != d->sockets_.end()) {
    d->set_events(fd, it->second, 0);
    d->connections_ -= it->second.connection;
    d->sockets_.erase(it);
  }
  return ::close(fd);
}

// curl opens a connection's socket for a transfer in flight: noted, so that its read
// watch may outlive transfers.
curl_socket_t LoopDriver::on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (refuses_address(*t, purpose, address)) return CURL_SOCKET_BAD;
  LoopDriver* d = t->driver;
  curl_socket_t fd = open_socket(*t, address);
  if (fd == CURL_SOCKET_BAD) return fd;
  auto [it, added] = d->sockets_.try_emplace(fd);
  d->connections_ += !it->second.connection;
  it->second = Socket{0, 0, true};
  return fd;
}

// The epoll set is readable: curl is told of every ready socket. One idle in curl's pool
// (the server closed it, or sent something unasked) is left to curl's check when it
// reuses the connection: only its watch goes, so that it is not reported again and again.
// A report may be stale: curl, serving an earlier socket of the batch, may have changed
// what it wants of this one (a connection that was writable now waits for its answer),
// so only a read watch curl no longer asks for is dropped.
void LoopDriver::poll_sockets() {
  if (!multi_) return;
  Pass pass(*this, true);
  epoll_event ready[64];
  int n = epoll_wait(epoll_, ready, 64, 0);
  for (int i = 0; i < n && multi_; ++i) {
    curl_socket_t fd = ready[i].data.fd;
    uint32_t e = ready[i].events;
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) continue;
    Socket& s = it->second;
    int events = 0;
    if ((s.want & CURL_POLL_IN) && (e & (EPOLLIN | EPOLLHUP | EPOLLERR))) events |= CURL_CSELECT_IN;
    if ((s.want & CURL_POLL_OUT) && (e & (EPOLLOUT | EPOLLHUP | EPOLLERR))) events |= CURL_CSELECT_OUT;
    if (!events) {
      if (!(s.want & CURL_POLL_IN)) set_events(fd, s, s.events & ~uint32_t(EPOLLIN));  // idle
      continue;
    }
    if (e & EPOLLERR) events |= CURL_CSELECT_ERR;
    socket_action(fd, events);  // may change sockets_
  }
}

void LoopDriver::socket_action(curl_socket_t fd, int events) {
  if (!multi_) return;
  Pass pass(*this);
  int running = 0;
  InCurl busy(in_curl_);
  curl_multi_socket_action(multi_, fd, events, &running);
}

// curl's timer. One loop timer at a time serves it: a later deadline keeps the armed
// timer (which re-arms itself when it fires early), only an earlier one replaces it, and
// none leaves it to fire and find nothing due. A zero timeout is serviced at once.
void LoopDriver::apply_timer() {
  timer_changed_ = false;
  long ms = timer_ms_;
  if (ms < 0) {
    deadline_.reset();
    return;
  }
  Clock::time_point now = Clock::now();
  deadline_ = now + std::chrono::milliseconds(ms);
  if (ms == 0 && zero_timeouts_++ < 4) {  // a few times per pass; then from the loop
    deadline_.reset();
    socket_action(CURL_SOCKET_TIMEOUT, 0);  // flush() is running: this only records
    return;
  }
  if (timer_.is_valid() && timer_when_ <= *deadline_) return;
  try {
    if (nb::object old = std::move(timer_); old.is_valid()) old.attr("cancel")();
    timer_when_ = *deadline_;
    timer_ = ms == 0 ? call_soon_(on_timeout_)
                     : call_later_(static_cast<double>(ms) / 1000.0, on_timeout_);
  } catch (...) {
    report("arming the timer of HTTP transfers");
  }
}

void LoopDriver::timer_fired() {
  timer_.reset();
  if (!deadline_) return;
  auto left = *deadline_ - Clock::now();
  Pass pass(*this, true);
  if (left > std::chrono::milliseconds(1)) {
    try {
      timer_when_ = *deadline_;
      timer_ = call_later_(std::chrono::duration<double>(left).count(), on_timeout_);
    } catch (...) {
      report("arming the timer of HTTP transfers");
    }
    return;
  }
  deadline_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

// Applies what curl asked for, then resolves the futures of finished or changed
// transfers, until nothing is left (each Python call may change more).
void LoopDriver::flush() noexcept {
  if (flushing_) return;
  flushing_ = true;
  zero_timeouts_ = 0;
  while (multi_) {
    if (close_requested_) {
      close_requested_ = false;
      flushing_ = false;
      close();
      return;
    }
    if (!deferred_stops_.empty()) {
      std::vector<std::shared_ptr<Transfer>> stops;
      stops.swap(deferred_stops_);
      for (auto& t : stops) stop(*t);
    }
    if (timer_changed_) apply_timer();  // first: it may run curl at once
    collect_finished();
    if (dirty_.empty()) {
      if (!timer_changed_ && deferred_stops_.empty() && !close_requested_) break;
      continue;
    }
    std::vector<std::shared_ptr<Transfer>> batch;
    batch.swap(dirty_);
    for (auto& t : batch) {
      t->dirty = false;
      notify(*t);
    }
  }
  flushing_ = false;
  if (multi_ && connections_ && probe_.idle()) arm_prune(probe_.idle_timeout + 1);
  if (multi_ && held_.wants_timer()) arm_held();
}

void LoopDriver::arm_prune(double seconds) noexcept {
  try {
    probe_.timer = call_later_(seconds, on_prune_);
  } catch (...) {
    if (!loop_closed(loop_)) report("arming the pruning of idle HTTP connections");
  }
}

void LoopDriver::prune_fired() {
  probe_.timer.reset();
  if (!multi_ || !connections_ || probe_.running()) return;
  if (double left = probe_.due_in(); active_.empty() && left > 0) return arm_prune(left);
  Pass pass(*this, true);
  InCurl busy(in_curl_);
  probe_.start(multi_, easy_pool_);
}

// Takes curl's finished transfers.
void LoopDriver::collect_finished() {
  CURLMsg* msg;
  int left = 0;
  while (multi_ && (msg = curl_multi_info_read(multi_, &left))) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (probe_.is(msg->easy_handle)) {
      InCurl busy(in_curl_);
      probe_.end(multi_, easy_pool_);
      continue;
    }
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    finish(*t, msg->data.result);
  }
}

}  // namespace rt::http
