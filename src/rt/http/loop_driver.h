// The contract between libcurl's multi-socket interface and an asyncio loop: curl's
// sockets are watched with add_reader/add_writer, its one timer is a loop timer, and
// finished or changed transfers are turned into future results after curl returns.
#pragma once

#include <unordered_map>
#include <vector>

#include "rt/http/transfer.h"

namespace rt::http {

class LoopDriver {
 public:
  explicit LoopDriver(nb::handle loop);
  ~LoopDriver();
  LoopDriver(const LoopDriver&) = delete;
  LoopDriver& operator=(const LoopDriver&) = delete;

  nb::handle loop() const { return loop_; }
  CURLSH* share() const { return share_; }
  nb::object create_future() { return create_future_(); }

  // Starts a set-up transfer; returns the future of its Response.
  nb::object add(std::shared_ptr<Transfer> t);
  // Stops a transfer in flight; waiting futures get its failure (a cancelled one,
  // `t.error` set by the caller, or `closed`).
  void stop(Transfer& t);
  // Resumes reading a streamed body that was paused for back-pressure.
  void resume(Transfer& t);
  // Waits on `waiter` for the next item of `consumer` (a Python object `owner`).
  void wait_for_item(Transfer& t, nb::object waiter, Consumer* consumer, nb::object owner);
  // Stops everything and releases the connections.
  void close();

 private:
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void action(curl_socket_t fd, int events);
  void drain();
  void finish(Transfer& t, CURLcode result);
  void notify(Transfer& t);
  void check_read_timeout(Transfer& t);
  void watch(Transfer& t, nb::handle future);

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  nb::object loop_, create_future_, add_reader_, remove_reader_, add_writer_, remove_writer_,
      call_later_, call_soon_;
  nb::object on_readable_, on_writable_, on_timeout_, on_future_done_;
  nb::object timer_;
  bool timer_soon_ = false;
  std::unordered_map<curl_socket_t, int> watched_;  // CURL_POLL_IN / CURL_POLL_OUT bits
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::unordered_map<PyObject*, std::weak_ptr<Transfer>> watched_futures_;
  std::vector<std::shared_ptr<Transfer>> dirty_;
};

}  // namespace rt::http
