// What every provider call of an invoker does around its request: take a client from
// the persistent-client scope for the one call, and read a streamed reply one event at
// a time, whether our client decoded it in C++ or another library hands an iterable.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "inference/_providers/api_client.h"
#include "inference/_providers/event_stream.h"
#include "inference/client_management/support.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/consume.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"

namespace inference::lm_invoker {

// `f(**kwargs)`.
inline nb::object call_kwargs(nb::handle f, nb::handle kwargs) {
  PyObject* r = PyObject_Call(f.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Runs `call(resource)` inside the asynchronous context `context` (its `__aenter__`
// result is the resource); the context is left on success and, with the error, on
// failure.
template <typename F>
rt::coro::Task<nb::object> within(nb::object context, F call) {
  using rt::coro::await_py;
  nb::object resource = co_await await_py(context.attr("__aenter__")());
  nb::object result, error;
  try {
    result = co_await call(resource);
  } catch (nb::python_error& e) {
    error = rt::py::error_value(e);
  }
  if (error.is_valid()) {
    nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    nb::object exiting = context.attr("__aexit__")(type, error, error.attr("__traceback__"));
    co_await await_py(std::move(exiting));
    client_management::raise_instance(error);
  }
  nb::object exiting = context.attr("__aexit__")(nb::none(), nb::none(), nb::none());
  co_await await_py(std::move(exiting));
  co_return result;
}

// Runs `call(client)` inside the client scope (`self._get_client()`) of one provider call.
template <typename F>
rt::coro::Task<nb::object> with_client(nb::handle self, F call) {
  return within(nb::getattr(self, client_management::interned("_get_client"))(),
                std::move(call));
}

// Marks each chunk of a stream on the streamer (`streamer.mark_first_chunk()`, which
// signals the first one only), before the chunk is read: the method is looked up at the
// first chunk, once. An empty mark marks nothing.
class ChunkMark {
 public:
  ChunkMark() = default;
  explicit ChunkMark(nb::handle streamer) : streamer_(streamer) {}

  void operator()() {
    if (!streamer_.is_valid()) return;
    if (!mark_.is_valid()) mark_ = nb::getattr(streamer_, client_management::interned("mark_first_chunk"));
    PyObject* r = PyObject_CallNoArgs(mark_.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
  }

 private:
  nb::handle streamer_;  // held by the caller for the whole stream
  nb::object mark_;
};

// The events of a streamed reply: ours decoded in C++ (ending at "data: [DONE]" or at
// the end of the body), or any asynchronous iterable of events. `check`, when given, sees
// each event before it is handed out: an event that reports an error raises there.
class StreamEvents {
 public:
  using Event = std::pair<std::shared_ptr<const rt::json::Document>, rt::json::Element>;
  using Check = std::function<void(const Event&)>;

  // `element_of` gives the document and element of an iterated Python value.
  StreamEvents(nb::object response, Event (*element_of)(nb::handle), Check check = {})
      : check_(std::move(check)),
        sse_{providers::as_event_stream(response), element_of, &check_},
        items_(std::move(response), sse_.native_ ? &sse_ : nullptr, Python{element_of, &check_}) {}
  StreamEvents(const StreamEvents&) = delete;
  StreamEvents& operator=(const StreamEvents&) = delete;

  // Whether the events are ours, read from the wire.
  bool native() const { return items_.native() != nullptr; }
  // Whether our stream ended with its "[DONE]" marker.
  bool done() const { return sse_.done_; }

  // The next event, or nothing at the end.
  rt::coro::Task<std::optional<Event>> next() { return items_.next(); }
  // Stops reading our stream.
  rt::coro::Task<void> close() { return items_.close(); }

 private:
  // Ours: the events our client decoded in C++.
  struct Sse {
    providers::EventStream* native_;
    Event (*element_of_)(nb::handle);
    const Check* check_;
    bool done_ = false;

    rt::coro::Task<std::optional<Event>> next() {
      for (;;) {
        const rt::base::SseEvent* e = co_await native_->next();
        if (!e) co_return std::nullopt;
        if (rt::base::is_done_marker(e->data)) {
          done_ = true;
          co_return std::nullopt;
        }
        if (e->data.empty()) continue;
        auto doc = providers::parse_event(e->data);
        Event event{doc, providers::readable_root(*doc)};
        if (*check_) (*check_)(event);
        co_return event;
      }
    }
    // After its "[DONE]" marker the transfer is left to end by itself, so that its
    // connection is kept for the next request.
    rt::coro::Task<void> close() {
      if (!done_) co_await native_->close();
    }
  };
  // Another library's events, each read as ours are.
  struct Python {
    Event (*element_of_)(nb::handle);
    const Check* check_;
    Event operator()(nb::handle item) const {
      Event event = element_of_(item);
      if (*check_) (*check_)(event);
      return event;
    }
  };

  Check check_;
  Sse sse_;
  rt::coro::AsyncItems<Sse, Event, Python> items_;
};

}  // namespace inference::lm_invoker
