// Asynchronous iteration over a streamed body: raw chunks, text lines, server-sent
// events or whole-body reads, each `__anext__` a future of the loop.
#pragma once

#include <variant>

#include "rt/base/fifo.h"
#include "rt/base/lines.h"
#include "rt/base/sse.h"
#include "rt/coro/signal.h"
#include "rt/http/transfer.h"

namespace rt::http {

// A server-sent event as Python sees it: its texts are made once, when it is decoded.
struct Event {
  nb::object event, data, id, retry;
};

class BodyIterator final : public Consumer {
 public:
  enum class Mode { Bytes, Lines, Events, All };

  // `response` is the Python Response object whose body is read.
  BodyIterator(nb::object response, Mode mode);

  // An awaitable of the next item; at the end it fails with StopAsyncIteration (for
  // `All`: the one item is the whole body as bytes). A buffered item is handed over
  // at once; only an empty buffer makes a future of the loop (always one: `future`).
  nb::object anext(nb::handle self, bool future = false);
  nb::object pull() override;

  int traverse(visitproc visit, void* arg) const;
  // Drops the response and the decoded items; the iteration then ends.
  void clear();

 private:
  void decode(std::string_view chunk);
  void add_events(std::vector<rt::base::SseEvent>& events);
  template <typename F>
  void with_events(F&& decode);
  void finish_decoding();
  [[noreturn]] void refuse(const rt::base::TooLarge& refusal);

  nb::object response_;
  Response* r_;  // null once cleared
  Mode mode_;
  bool done_ = false;
  rt::base::Fifo<nb::object> items_;
  // The mode's decoder (lines or events), or the body gathered so far (`All`): one
  // at a time, as every held stream keeps its iterator.
  std::variant<std::string, rt::base::LineSplitter, rt::base::SseDecoder> decoder_;
  nb::object last_id_text_;  // the id of the last event, as given to Python
};

// What a C++ frame awaits for the next item of a streamed body: `co_await
// rt::coro::await_signal(wait)` settles once `consumer` (a Python object `owner`) has
// its next item (the transfer's failure is the consumer's to raise). A cancellation
// thrown in stops the transfer, as cancelling a waiting future does.
class ItemWait final : public rt::coro::Settler {
 public:
  ItemWait(std::shared_ptr<Transfer> t, Consumer* consumer, nb::object owner)
      : t_(std::move(t)), consumer_(consumer), owner_(std::move(owner)) {}
  void arm(nb::handle waiter) override;
  void disarm(bool stop) noexcept override;

 private:
  std::shared_ptr<Transfer> t_;
  Consumer* consumer_;
  nb::object owner_;
  nb::handle waiter_;
};

// A new Python iterator over the body of the Python Response `response`.
nb::object iterate(nb::handle response, BodyIterator::Mode mode);

}  // namespace rt::http
