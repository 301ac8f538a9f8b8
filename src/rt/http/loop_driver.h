// The contract between libcurl's multi-socket interface and an asyncio loop: curl's
// sockets are watched in an epoll set of the driver's own, which the loop watches as one
// descriptor (so a pass of the loop serves every ready socket in one callback, and
// watching or forgetting a socket costs no Python call); curl's one timer is a loop
// timer, and finished or changed transfers are turned into future results after curl
// returns.
//
// curl's socket callback changes the epoll set directly and its timer callback only
// records what curl asked for. Python code (a finalizer, a GC pass) may drop the last
// reference to a transfer or to the client at any Python call, so no Python runs while
// curl is on the stack, and every entry from the loop or from Python holds the driver
// alive until it has finished.
//
// curl's contract is loop_driver.cpp; the transfers' lifecycle, their futures and the
// table of shared drivers are loop_transfers.cpp, loop_futures.cpp and
// shared_drivers.cpp; the idle-connection probe, the HTTP/2 reset flush, the read
// timeouts and the deadlines of held transfers have files of their own.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rt/http/held_deadlines.h"
#include "rt/http/idle_probe.h"
#include "rt/http/transfer.h"
#include "rt/base/fork.h"

namespace rt::http {

class LoopDriver : public std::enable_shared_from_this<LoopDriver> {
 public:
  static std::shared_ptr<LoopDriver> create(nb::handle loop);
  // The one driver of `loop` that shared clients use: its connection pool and caches
  // outlive the client objects, as an HTTP library's pool outlives its requests. Made on
  // first use; those of loops closed meanwhile are closed and let go then.
  static std::shared_ptr<LoopDriver> shared(nb::handle loop);
  // At exit: closes the shared drivers of loops that are not running, which no one runs
  // again, and lets go of them.
  static void release_at_exit();
  ~LoopDriver();
  LoopDriver(const LoopDriver&) = delete;
  LoopDriver& operator=(const LoopDriver&) = delete;

  nb::handle loop() const { return loop_; }
  // A parent's driver in a child of fork(): its sockets and epoll set are the parent's,
  // so it never stops, closes or frees anything here (rt/base/fork.h).
  bool left_by_fork() const noexcept { return rt::base::made_before_fork(generation_); }
  nb::object create_future() const;
  CURLSH* share() const { return share_; }
  EasyPool* easy_pool() { return &easy_pool_; }

  // Starts a set-up transfer; returns the future of its Response.
  nb::object add(std::shared_ptr<Transfer> t);
  // Stops a transfer in flight; waiting futures get its failure (a cancelled one,
  // `t.error` set by the caller, or `closed`).
  void stop(Transfer& t);
  // Resumes reading a streamed body that was paused for back-pressure.
  void resume(Transfer& t);
  // Waits on `waiter` for the next item of `consumer` (a Python object `owner`).
  void wait_for_item(Transfer& t, nb::object waiter, Consumer* consumer, nb::object owner);
  // Stops everything and releases the connections. Never throws: futures of a closed
  // loop are dropped, other failures are reported as unraisable. Without `settle` the
  // futures are dropped too (the cyclic GC clears them with the client).
  void close(bool settle = true) noexcept;

  // The Python objects held for transfers in flight, for the cyclic GC of the client
  // that owns this driver; nothing while a nested entry is at work. A flush does report
  // them: the Tasks it wakes run Python code of every kind, a collection among it.
  int traverse(visitproc visit, void* arg) const;

 private:
  explicit LoopDriver(nb::handle loop);
  class Pass;  // loop_pass.h

  // curl's sockets and timer, and its finished transfers (loop_driver.cpp).
  struct Socket;
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t fd);
  static curl_socket_t on_open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  bool set_events(curl_socket_t fd, Socket& s, uint32_t events);
  void socket_action(curl_socket_t fd, int events);
  void poll_sockets();
  void timer_fired();
  void flush() noexcept;
  void apply_timer();
  void collect_finished();
  void arm_prune(double seconds) noexcept;
  void prune_fired();
  // The transfers (loop_transfers.cpp).
  void finish(Transfer& t, CURLcode result);
  void check_read_timeout(Transfer& t);
  void read_timeout_fired(uintptr_t id);
  void arm_held() noexcept;
  void held_fired();
  // Their futures (loop_futures.cpp).
  void resolve(nb::handle future, nb::handle value, bool error);
  void raise_interrupt();
  void notify(Transfer& t) noexcept;
  void watch(Transfer& t, nb::handle future);
  void on_done(nb::handle future);

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  EasyPool easy_pool_;  // emptied before the share goes: reset handles keep using it
  nb::object loop_, call_later_, call_soon_;
  nb::object on_ready_, on_timeout_, on_future_done_, on_read_timeout_, on_prune_, on_held_;
  int epoll_ = -1;  // curl's sockets; the loop watches it for reading
  unsigned generation_ = rt::base::fork_generation();
  nb::object timer_;                 // the one loop timer armed for curl, if any
  Clock::time_point timer_when_;     // when it fires
  std::optional<Clock::time_point> deadline_;  // when curl wants to be called, if at all

  int depth_ = 0;         // entries in progress; the outermost one flushes
  bool flushing_ = false;
  bool from_loop_ = false;  // the outermost entry is a loop callback: Tasks may be woken at once
  std::optional<nb::python_error> interrupt_;  // a woken Task's KeyboardInterrupt or SystemExit
  bool in_curl_ = false;  // a curl call is on the stack
  bool close_requested_ = false;
  bool closing_ = false;  // close() is at work
  int zero_timeouts_ = 0;  // serviced at once in this flush

  // curl's sockets and what the epoll set watches them for. A connection's socket
  // (`connection`: opened through on_open_socket) stays watched for reading while it
  // idles in curl's pool, so reusing it costs nothing; the watch goes when curl closes
  // it, or when it turns readable while idle.
  struct Socket {
    int want = 0;         // CURL_POLL_IN / CURL_POLL_OUT bits curl asked for
    uint32_t events = 0;  // EPOLLIN / EPOLLOUT registered
    bool connection = false;
  };
  std::unordered_map<curl_socket_t, Socket> sockets_;
  size_t connections_ = 0;  // sockets of connections open, idle or not

  IdleProbe probe_;  // has curl close the connections idle past their age
  HeldDeadlines held_;  // the connect and whole timeouts of transfers without a connection
  long timer_ms_ = -1;
  bool timer_changed_ = false;
  std::vector<std::shared_ptr<Transfer>> deferred_stops_;

  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> dirty_;
};

}  // namespace rt::http
