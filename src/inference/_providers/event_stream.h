// A streamed reply decoded in C++: server-sent events, JSON Lines or AWS event-stream
// frames, read from our transport or from a caller's httpx-style response, one event at
// a time. An AWS frame becomes an event named by its `:event-type` with the payload as
// data; an exception or error frame, a bad frame or a cut body raises once the events
// before it are taken. An event whose text is not UTF-8 raises, naming it; a body of
// server-sent events that ends before its first event, or an AWS body whose first frame
// cannot be read under another content type, is not an event stream and raises naming
// its content type and a short prefix of what came.
//
// C++ coroutines consume it with `co_await stream.next()`: an event that is already
// decoded is handed over without suspending; only an empty buffer waits on the loop,
// so the transfer is read as fast as the consumer takes events (back-pressure).
// Python callers iterate the same object (`AsyncStream`) and get wire objects.
#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/base/framed_events.h"
#include "rt/coro/task.h"
#include "rt/http/body_source.h"
#include "rt/http/limits.h"
#include "rt/json/document.h"

namespace inference::providers {

namespace nb = nanobind;

using rt::base::AwsFault;
using rt::base::Framing;

// The provider client's error for what ended an AWS event stream early.
using AwsFaultError = nb::object (*)(const AwsFault& fault);
// Set once by the client whose streams use AWS framing.
void set_aws_fault_error(AwsFaultError make);

class EventStream final : public rt::http::Consumer {
 public:
  // Over a streamed response of our transport (a Python `Response`).
  EventStream(nb::object response, Framing framing);
  // Over a caller's httpx-style streamed response: its `aiter_bytes()` is read.
  static EventStream over_python(nb::object response, Framing framing);
  EventStream(EventStream&&) noexcept = default;

  class Next {
   public:
    explicit Next(EventStream& s) : s_(s) {}
    bool await_ready() { return s_.ready(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) {
      fill_ = s_.fill();
      typename rt::coro::Task<void>::Awaiter a{&fill_.promise()};
      return a.await_suspend(h);
    }
    // The next event (valid until the next call), or nullptr at the end.
    const rt::base::SseEvent* await_resume() {
      if (fill_) fill_.promise().result();
      return s_.take();
    }

   private:
    EventStream& s_;
    rt::coro::Task<void> fill_;
  };
  Next next() { return Next(*this); }

  // Stops reading: the transfer is stopped (or the caller's response closed).
  rt::coro::Task<void> close();
  bool closed() const { return closed_; }

  // The response the events come from (ours, or the caller's).
  nb::handle response() const { return response_; }
  Framing framing() const { return decoder_.framing(); }
  // How often the stream waited on the loop for bytes (each wait is one round trip).
  size_t waits() const { return waits_; }

  nb::object pull() override;  // for the transport: true once an event (or the end) is ready
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  explicit EventStream(Framing framing) : decoder_(framing, rt::http::kMaxLine, rt::http::kMaxEvent) {}
  bool ready();
  void check_interrupted() const;
  const rt::base::SseEvent* take();
  rt::coro::Task<void> fill();
  // Decodes what the transport has buffered; true when an event or the end is ready.
  bool drain();
  void decode(std::string_view chunk);
  [[noreturn]] void raise_fault();
  [[noreturn]] void refuse(const rt::base::TooLarge& e);
  void check_tail();
  void check_text();
  void finish();
  // The body before its first event is kept (a short prefix) to name what came when no
  // event ever does.
  void keep_head(std::string_view chunk);
  bool never_framed() const { return !framed_ && !head_.empty(); }
  [[noreturn]] void raise_not_a_stream();

  nb::object response_;
  nb::object chunks_;  // the caller's byte iterator
  rt::http::Response* native_ = nullptr;
  rt::base::FramedEventDecoder decoder_;  // its fault is raised once the events before it are taken
  std::vector<rt::base::SseEvent> events_;
  size_t at_ = 0;
  size_t waits_ = 0;
  size_t taken_ = 0;   // events handed out, for naming one
  std::string head_;   // the first bytes of the body, until an event is framed
  bool framed_ = false;
  rt::base::SseEvent current_;
  bool ended_ = false;
  bool closed_ = false;
  bool interrupted_ = false;        // a read was cancelled: the rest of the stream is lost
  bool tail_unterminated_ = false;  // the body ended inside the last event it delivered
};

// The parsed JSON of a streamed event's data. One document serves the events of every
// stream (the GIL orders them) and is reused once nothing holds the last event's: a
// held stream keeps no document of its own. Raises as `rt::json::parse` does.
std::shared_ptr<const rt::json::Document> parse_event(std::string_view data);

// Raises the exception instance `error` as it is.
[[noreturn]] inline void raise_error(nb::handle error) { rt::py::raise_instance(error); }

// Binds `AsyncStream` (the Python face of EventStream) in `m`.
void bind_event_stream(nb::module_& m);

// The Python stream over `stream`: iterating it gives one wire object per event,
// ending at the end of the body or at a "[DONE]" event.
nb::object make_stream(EventStream&& stream);
// The C++ stream behind a Python stream, or nullptr.
EventStream* as_event_stream(nb::handle h);

}  // namespace inference::providers
