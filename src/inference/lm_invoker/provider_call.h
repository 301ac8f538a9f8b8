// What every provider call of an invoker does around its request: take a client from
// the persistent-client scope for the one call, and read a streamed reply one event at
// a time, whether our client decoded it in C++ or another library hands an iterable.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "inference/_providers/event_stream.h"
#include "inference/client_management/support.h"
#include "rt/coro/async_iter.h"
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

// The events of a streamed reply: ours decoded in C++ (ending at "data: [DONE]" or at
// the end of the body), or any asynchronous iterable of events.
class StreamEvents {
 public:
  using Event = std::pair<std::shared_ptr<const rt::json::Document>, rt::json::Element>;

  // `element_of` gives the document and element of an iterated Python value.
  StreamEvents(nb::object response, Event (*element_of)(nb::handle))
      : sse_{providers::as_event_stream(response), element_of},
        items_(std::move(response), sse_.native_ ? &sse_ : nullptr, element_of) {}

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
        if (doc->native()) co_return Event{doc, doc->root()};
        co_return element_of_(doc->python());
      }
    }
    rt::coro::Task<void> close() { co_await native_->close(); }
  };

  Sse sse_;
  rt::coro::AsyncItems<Sse, Event> items_;
};

}  // namespace inference::lm_invoker
