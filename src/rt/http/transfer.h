// One HTTP exchange on a curl easy handle: options, the curl callbacks that fill the
// response, and the exceptions that describe a failure. Shared by both clients.
//
// curl's callbacks here touch only C++ state, never the interpreter: the loop driver
// turns what they recorded into future results after curl has returned.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/base/fifo.h"
#include "rt/http/body_source.h"
#include "rt/http/client.h"
#include "rt/http/errors.h"
#include "rt/http/limits.h"

namespace rt::http {

using Clock = std::chrono::steady_clock;

// Easy handles of finished transfers, reset and kept for the next ones of a client
// (a new handle costs more than resetting one). Threads may share one. Once cleared,
// it keeps nothing more: the handles' share is about to go.
class EasyPool {
 public:
  EasyPool() = default;
  ~EasyPool() { clear(); }
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  CURL* take();
  void give(CURL* easy);
  void clear();

 private:
  static constexpr size_t kKept = 32;
  std::mutex mutex_;
  std::vector<CURL*> spare_;
  bool cleared_ = false;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets every option of `request` on an easy handle (from `pool`, or a new one);
  // throws ValueError for bad input.
  void setup(Request& request, const Options& options, CURLSH* share, EasyPool* pool = nullptr);
  // Releases the easy handle (to `pool`, or cleaned up) and what its options point to.
  void release(EasyPool* pool = nullptr);

  // Marks the transfer as ended by closing its client (the caller then finishes or stops
  // it): its error says so, and what it received and is not yet read is never handed out.
  void close_by_client() {
    result = CURLE_ABORTED_BY_CALLBACK;
    error_text = "The client was closed";
    client_closed = true;
  }

  // Response state once the transfer has finished (or headers arrived, when streamed).
  bool failed() const { return finished && (result != CURLE_OK || error != ErrorKind::Transport); }
  // The Python exception instance for a failed transfer.
  nb::object make_error() const;
  // Called when the transfer is finished: reads the final status, URL and version.
  void collect_info();
  // Frees the request's body and header list once curl needs them no more: the final
  // answer's headers are in (no redirect, retry or auth round sends them again) and the
  // body is all sent. A held stream then keeps none of its request. Never from a curl
  // callback (curl forbids setopt there): the driver calls it after curl returns.
  void drop_request();
  // Queues the transfer for the driver's next pass over changed transfers.
  void mark_dirty();
  // Seconds left before `read_timeout` expires, counting from the last progress.
  double idle_left(Clock::time_point now);
  // Records a read (or write) timeout as the failure.
  void time_out();
  // Records a connect timeout, counted from when the call was made, as the failure of a
  // transfer curl held back without a connection (held_deadlines.h).
  void held_out(Clock::time_point now);

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;
  std::string method;
  std::string redacted_url;
  bool stream = false;
  bool follow = false;
  std::shared_ptr<const PeerPolicy> peers;
  curl_off_t upload_size = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Filled by the curl callbacks.
  long status = 0;
  std::string reason;
  Headers headers;
  bool headers_done = false;
  bool connected = false;
  // Each send of the request: curl sends it again on its own when a reused HTTP/1.1
  // connection dies before the reply's first byte, though the server may have read and
  // run it. A send is ours only after an answer (a redirect followed, an auth round).
  bool sent = false;         // the request went out on a connection
  bool answered = false;     // a byte of a reply arrived since it last went out
  bool may_multiplex = false;  // HTTP/2 may be negotiated (an https URL, HTTP/2 allowed)
  bool multiplexed = false;  // it last went out on an HTTP/2 connection
  bool reached_public = false;  // a connection of this request reached a public host
  std::string refused;          // why an address was refused before connecting to it
  int socket_errno = 0;         // why the last socket curl asked for could not be opened
  bool paused = false;
  std::string content;              // whole body (a streamed one once read by aread)
  bool content_ready = false;
  rt::base::Fifo<std::string> chunks;  // body of a streamed response not yet consumed
  size_t buffered = 0;
  Clock::time_point last_activity;

  // Set when finished.
  bool finished = false;
  CURLcode result = CURLE_OK;
  ErrorKind error = ErrorKind::Transport;  // set by us when we stop it (timeouts)
  std::string error_text;
  size_t error_limit = 0;  // the bound of ours that a TooLarge failure passed, in bytes
  bool descriptors_out = false;  // failed for want of a file descriptor
  bool client_closed = false;  // ended by closing its client: what is not yet read is dropped
  std::string url;                  // effective URL
  long http_version = 0;
  long proxy_status = 0;  // status of a proxy's answer to CONNECT

  // Loop side, owned by the driver.
  LoopDriver* driver = nullptr;  // while in flight
  nb::object loop;
  nb::object future;     // resolves to the Response
  nb::object waiter;     // a pending next-chunk future of a streamed body
  nb::object read_timer; // asyncio.TimerHandle checking `read_timeout`
  double read_timeout = 0;
  double connect_limit = 0, whole_limit = 0;  // seconds; 0 for none
  Clock::time_point made;  // when the call was made
  std::optional<Clock::time_point> held_until;  // its deadline among the driver's held ones
  bool dirty = false;
  std::vector<std::shared_ptr<Transfer>>* dirty_list = nullptr;
  curl_off_t last_upload = 0;
  nb::object consumer_owner;         // the Python iterator whose waiter is pending
  Consumer* consumer = nullptr;
  bool active = false;   // added to the driver's multi
};

// Whether the peer policy of `t` refuses the address curl is about to connect to (before
// any connection is made); the refusal is kept as the transfer's error should curl find
// no other address. Every socket-opening callback asks it.
bool refuses_address(Transfer& t, curlsocktype purpose, const curl_sockaddr* address);
// The socket for `address`, or CURL_SOCKET_BAD with its errno kept in `t.socket_errno`:
// the descriptors of the process run out is the client's own limit, told from a refused
// connection when the transfer fails. None for curl's own resend of an unanswered
// request (the attempt fails as its connection did). Every socket-opening callback opens
// through it.
curl_socket_t open_socket(Transfer& t, const curl_sockaddr* address);

// A streamed body stops being read while this much is buffered and unconsumed.
constexpr size_t kHighWater = 256 * 1024;

}  // namespace rt::http
