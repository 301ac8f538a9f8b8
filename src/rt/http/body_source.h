// The streamed body of one of our responses as its readers take it: the next chunk, a
// wait for more, the end or the transfer's failure. The one place outside the transport
// that knows how a transfer streams; the Python body iterator and the provider clients'
// event stream both read through it.
#pragma once

#include <memory>
#include <string>

#include "rt/coro/signal.h"
#include "rt/http/client.h"

namespace rt::http {

// What reads a streamed body: returns the next item, a null object when it must wait
// for more bytes, or throws the Python exception that ends the iteration.
struct Consumer {
  virtual ~Consumer() = default;
  virtual nb::object pull() = 0;
};

class BodySource {
 public:
  explicit BodySource(Response& response) : r_(response) {}

  enum class Step {
    Chunk,   // the next chunk, moved into `chunk`
    Whole,   // the body was read whole before (or is not streamed): `whole()`, then nothing
    Wait,    // nothing is buffered yet
    End,     // the body ended
    Failed,  // the transfer failed: `error()`
  };
  // Takes what the body gives next; taking a chunk resumes a transfer paused while
  // its buffer was full.
  Step next(std::string& chunk);
  const std::string& whole() const;
  // The Python exception instance of the transfer's failure.
  nb::object error() const;

  // Whether closing the client ended the transfer; what it had buffered is then dropped,
  // never handed out.
  bool closed_by_client();
  // A body read whole: at the end, `body` is kept as the response's content (later reads
  // get it as `Whole`).
  const std::string& keep_whole(std::string&& body);

  // Whether the next item of the body is awaited already.
  bool awaited() const;
  // Whether the transfer is still driven by a loop (so that a reader can wait on it).
  bool live() const;
  // A future of the transfer's loop (else of the running loop).
  nb::object make_future() const;
  // `future` settles with `consumer`'s next item (`owner`, the Python object of the
  // consumer, is kept until then); throws when the transfer has stopped.
  void wait(nb::object future, Consumer* consumer, nb::object owner);
  // `consumer` is gone: a wake-up pending for it finds nobody.
  void forget(const Consumer* consumer);

 private:
  Response& r_;
};

// What a C++ frame awaits for the next item of a streamed body: `co_await
// rt::coro::await_signal(wait)` settles once `consumer` (a Python object `owner`) has
// its next item (the transfer's failure is the consumer's to raise). A cancellation
// thrown in stops the transfer, as cancelling a waiting future does.
class ItemWait final : public rt::coro::Settler {
 public:
  ItemWait(const Response& response, Consumer* consumer, nb::object owner)
      : t_(response.transfer()), consumer_(consumer), owner_(std::move(owner)) {}
  void arm(nb::handle waiter) override;
  void disarm(bool stop) noexcept override;

 private:
  std::shared_ptr<Transfer> t_;
  Consumer* consumer_;
  nb::object owner_;
  nb::handle waiter_;
};

}  // namespace rt::http
