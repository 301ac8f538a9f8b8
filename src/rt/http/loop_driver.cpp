#include "rt/http/loop_driver.h"

#include "rt/coro/future.h"
#include "rt/coro/loop.h"
#include "rt/py/exit.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace rt::http {
namespace {

using rt::coro::loop_closed;
using rt::coro::report;

// Marks a curl call in progress: nothing that could run Python happens meanwhile.
struct InCurl {
  bool& flag;
  explicit InCurl(bool& f) : flag(f) { flag = true; }
  ~InCurl() { flag = false; }
};

}  // namespace

// The two ends of a transfer's connection, which tell it from other connections (curl
// gives a transfer's socket only once it is done).
struct Endpoints {
  std::string peer_ip;
  long peer_port = 0, local_port = 0;
  bool operator==(const Endpoints&) const = default;
};

namespace {

Endpoints endpoints(CURL* easy) {
  Endpoints e;
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) e.peer_ip = ip;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &e.peer_port);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &e.local_port);
  return e;
}

// The pruning probe's connection is refused before a socket opens: curl fails it at once.
curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

}  // namespace

// One entry into the driver from the loop or from Python. It keeps the driver alive
// (the entry may drop the last reference to its client) and the outermost one applies
// what curl asked for and settles the futures once the work is done.
class LoopDriver::Pass {
 public:
  explicit Pass(LoopDriver& d, bool from_loop = false) : d_(d), keep_(d.shared_from_this()) {
    if (d_.depth_++ == 0 && !d_.flushing_) d_.from_loop_ = from_loop;
  }
  ~Pass() {
    if (--d_.depth_ == 0) d_.flush();
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

 private:
  LoopDriver& d_;
  std::shared_ptr<LoopDriver> keep_;
};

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
  // The server's own limit of streams per HTTP/2 connection is the one that counts: with
  // curl's default of 100, each request beyond the 100th opened a connection of its own
  // while the next one was still in its handshake.
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, 100000L);
}

std::shared_ptr<LoopDriver> LoopDriver::create(nb::handle loop) {
  std::shared_ptr<LoopDriver> d(new LoopDriver(loop));
  // The loop may call these after the driver is gone: they hold it weakly.
  std::weak_ptr<LoopDriver> weak = d;
  d->on_ready_ = nb::cpp_function([weak]() {
    if (auto d = weak.lock()) {
      d->poll_sockets();
      d->raise_interrupt();
    }
  });
  d->on_timeout_ = nb::cpp_function([weak]() {
    if (auto d = weak.lock()) {
      d->timer_fired();
      d->raise_interrupt();
    }
  });
  d->on_read_timeout_ = nb::cpp_function([weak](uintptr_t id) {
    auto d = weak.lock();
    if (!d) return;
    auto it = d->active_.find(reinterpret_cast<Transfer*>(id));
    if (it == d->active_.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    {
      Pass pass(*d, true);
      d->check_read_timeout(*t);
    }
    d->raise_interrupt();
  });
  d->on_prune_ = nb::cpp_function([weak]() {
    if (auto d = weak.lock()) {
      d->prune_fired();
      d->raise_interrupt();
    }
  });
  d->on_future_done_ = nb::cpp_function([weak](nb::handle future) {
    if (auto d = weak.lock()) d->on_done(future);
  });
  d->loop_.attr("add_reader")(d->epoll_, d->on_ready_);
  return d;
}

namespace {

// The drivers shared clients use, one per loop. Never destroyed: drivers hold Python
// objects, which must not outlive the interpreter.
std::vector<std::shared_ptr<LoopDriver>>& shared_drivers() {
  static auto* drivers = new std::vector<std::shared_ptr<LoopDriver>>();
  return *drivers;
}

}  // namespace

void LoopDriver::release_at_exit() {
  // A loop not running at exit runs no more: its driver lets go of the transfers its
  // tasks wait on and of the loop, so the interpreter's last collection frees them all.
  // Asking runs Python, which may let another thread at the list: it is copied first.
  std::vector<std::shared_ptr<LoopDriver>> idle(shared_drivers());
  std::erase_if(idle, [](const std::shared_ptr<LoopDriver>& d) {
    try {
      return nb::cast<bool>(d->loop_.attr("is_running")());
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("at exit, releasing an HTTP driver");
      return true;
    }
  });
  std::erase_if(shared_drivers(), [&](const std::shared_ptr<LoopDriver>& d) {
    return std::find(idle.begin(), idle.end(), d) != idle.end();
  });
  for (auto& d : idle) {
    rt::coro::abandon_tasks(d->loop_);
    d->close(false);
    // Clients still hold the driver, and the cyclic GC cannot see what it holds: the loop
    // (and its bound methods) go now, so the loop and what it holds can be freed. A client
    // used again finds the driver's loop gone and moves on, as from a closed loop.
    d->loop_ = nb::none();
    d->call_later_ = nb::none();
    d->call_soon_ = nb::none();
  }
}

// The list is the process's, and loops run on threads of their own: asking whether a
// loop is closed, closing a driver and making one all run Python, during which another
// thread may take the GIL and change the list. So the list is only looked at or changed
// between such calls, never walked across one.
std::shared_ptr<LoopDriver> LoopDriver::shared(nb::handle loop) {
  static bool releasing = false;  // set under the GIL
  if (!std::exchange(releasing, true)) rt::py::on_exit(&LoopDriver::release_at_exit);
  auto* drivers = &shared_drivers();
  auto of_loop = [&]() -> std::shared_ptr<LoopDriver> {
    for (const auto& d : *drivers)
      if (d->loop_.is(loop) && d->multi_) return d;
    return nullptr;
  };
  if (auto d = of_loop()) return d;
  // Those of loops closed meanwhile are taken off the list, then closed by the thread
  // that took them off.
  std::vector<std::shared_ptr<LoopDriver>> stale, gone;
  for (const std::shared_ptr<LoopDriver>& d : std::vector(*drivers))
    if (!d->multi_ || loop_closed(d->loop_)) stale.push_back(d);
  std::erase_if(*drivers, [&](const std::shared_ptr<LoopDriver>& d) {
    if (std::find(stale.begin(), stale.end(), d) == stale.end()) return false;
    gone.push_back(d);
    return true;
  });
  for (const auto& d : gone) d->close();
  std::shared_ptr<LoopDriver> made = create(loop);
  if (auto d = of_loop()) {  // made meanwhile, by Python code run above on this thread
    made->close();
    return d;
  }
  drivers->push_back(made);
  return made;
}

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

LoopDriver::~LoopDriver() {
  // Closed by its client before the last reference goes; this only frees curl's state.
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
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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
  if (multi_ && connections_ && !probe_ && !prune_timer_.is_valid()) arm_prune(idle_timeout_ + 1);
}

void LoopDriver::arm_prune(double seconds) noexcept {
  try {
    prune_timer_ = call_later_(seconds, on_prune_);
  } catch (...) {
    if (!loop_closed(loop_)) report("arming the pruning of idle HTTP connections");
  }
}

// A connection is past its age once it has idled more than idle_timeout_ whole seconds.
// With transfers in flight they look for connections themselves, but a long stream may
// hold the loop without any new one.
void LoopDriver::prune_fired() {
  prune_timer_.reset();
  if (!multi_ || !connections_ || probe_) return;
  auto due = idle_since_ + std::chrono::seconds(idle_timeout_ + 1);
  auto now = Clock::now();
  if (active_.empty() && now < due) return arm_prune(std::chrono::duration<double>(due - now).count());
  Pass pass(*this, true);
  probe_ = easy_pool_.take();
  if (!probe_) return;
  curl_easy_setopt(probe_, CURLOPT_URL, "http://127.0.0.1:9/");
  curl_easy_setopt(probe_, CURLOPT_PROXY, "");
  curl_easy_setopt(probe_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(probe_, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(probe_, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(probe_, CURLOPT_MAXAGE_CONN, idle_timeout_);
  curl_easy_setopt(probe_, CURLOPT_OPENSOCKETFUNCTION, refuse_socket);
  InCurl busy(in_curl_);
  if (curl_multi_add_handle(multi_, probe_) != CURLM_OK) {
    easy_pool_.give(probe_);
    probe_ = nullptr;
  }
}

void LoopDriver::end_probe() {
  {
    InCurl busy(in_curl_);
    curl_multi_remove_handle(multi_, probe_);
  }
  easy_pool_.give(std::exchange(probe_, nullptr));
}

nb::object LoopDriver::add(std::shared_ptr<Transfer> t) {
  Pass pass(*this);
  PoolSettings pool = pool_settings();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pool.max_idle);
  curl_easy_setopt(t->easy, CURLOPT_MAXAGE_CONN, pool.idle_timeout);
  idle_timeout_ = pool.idle_timeout;
  t->driver = this;
  t->dirty_list = &dirty_;
  t->loop = loop_;
  t->future = create_future();
  watch(*t, t->future);
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
  CURLMcode rc;
  {
    InCurl busy(in_curl_);
    rc = curl_multi_add_handle(multi_, t->easy);
  }
  if (rc != CURLM_OK) {
    t->driver = nullptr;
    t->dirty_list = nullptr;
    throw std::runtime_error(curl_multi_strerror(rc));
  }
  t->active = true;
  active_.emplace(t.get(), t);
  if (t->read_timeout > 0) check_read_timeout(*t);
  return t->future;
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

// Arms (or re-arms) the read timeout check of `t`, or fails it once expired.
void LoopDriver::check_read_timeout(Transfer& t) {
  if (!t.active) return;
  double left = t.idle_left(Clock::now());
  if (left <= 0) {
    t.time_out();
    return stop(t);
  }
  // One callable serves every transfer: it finds the transfer among those in flight.
  t.read_timer = call_later_(left, on_read_timeout_, reinterpret_cast<uintptr_t>(&t));
}

// Takes curl's finished transfers.
void LoopDriver::collect_finished() {
  CURLMsg* msg;
  int left = 0;
  while (multi_ && (msg = curl_multi_info_read(multi_, &left))) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (msg->easy_handle == probe_) {
      end_probe();
      continue;
    }
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    finish(*t, msg->data.result);
  }
}

void LoopDriver::finish(Transfer& t, CURLcode result) {
  std::shared_ptr<Transfer> keep = t.shared_from_this();
  {
    InCurl busy(in_curl_);
    curl_multi_remove_handle(multi_, t.easy);
  }
  active_.erase(&t);
  if (active_.empty()) idle_since_ = Clock::now();
  t.active = false;
  t.finished = true;
  if (!t.stream) t.content_ready = true;
  if (t.result == CURLE_OK) t.result = result;
  t.collect_info();
  t.release(&easy_pool_);
  t.mark_dirty();
  t.driver = nullptr;  // only transfers in flight use the driver
  t.dirty_list = nullptr;
  if (nb::object timer = std::move(t.read_timer); timer.is_valid()) {
    try {
      timer.attr("cancel")();
    } catch (...) {
      report("cancelling the read timeout of an HTTP transfer");
    }
  }
}

void LoopDriver::stop(Transfer& t) {
  if (!t.active) return;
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
  // The server must learn at once that the answer is not read any more, or it goes on
  // generating it. curl leaves an HTTP/2 stream's reset in the connection's buffer until
  // the connection next carries traffic: a connection no other transfer uses is closed
  // instead, and one that others use is made to send it.
  Endpoints connection = endpoints(t.easy);
  curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
  finish(t, t.result);
  if (connection.local_port > 0) send_pending(connection);
}

// Has curl send what waits in the buffer of the connection `connection`: resuming a
// transfer on it flushes the connection (pausing first, so that resuming changes
// something).
void LoopDriver::send_pending(const Endpoints& connection) {
  for (const auto& [p, other] : active_) {
    if (other->paused || !other->headers_done || endpoints(other->easy) != connection) continue;
    InCurl busy(in_curl_);
    curl_easy_pause(other->easy, CURLPAUSE_RECV);
    curl_easy_pause(other->easy, CURLPAUSE_CONT);
    return;
  }
}

void LoopDriver::resume(Transfer& t) {
  if (!t.paused || !t.active) return;
  Pass pass(*this);
  t.paused = false;
  InCurl busy(in_curl_);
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

void LoopDriver::close(bool settle) noexcept {
  if (!multi_ || closing_) return;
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
  for (nb::object* timer : {&timer_, &prune_timer_}) {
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
    if (probe_) curl_easy_cleanup(std::exchange(probe_, nullptr));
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
