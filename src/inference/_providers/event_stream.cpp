#include "inference/_providers/event_stream.h"

#include "inference/_providers/client_args.h"
#include "inference/_providers/provider_errors.h"
#include "rt/coro/async_iter.h"
#include "rt/http/errors.h"
#include "rt/json/document.h"
#include "rt/json/wire.h"

namespace inference::providers {
namespace {

AwsFaultError g_aws_fault_error = nullptr;

// Bytes of a body kept before its first event: enough for a short prefix to be shown,
// with any credential-shaped run at its end still seen whole to be masked.
constexpr size_t kHeadKept = 160;

bool is_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Where `s` stops being UTF-8 (only asked of text that is not).
size_t first_invalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > s.size() || !is_utf8(s.substr(i, n))) return i;
    i += n;
  }
  return s.size();
}

// A header value as text fit for a message: printable ASCII, anything else '?'.
std::string printable(std::string_view value) {
  std::string out(value.substr(0, 100));
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

}  // namespace

void set_aws_fault_error(AwsFaultError make) { g_aws_fault_error = make; }

std::shared_ptr<const rt::json::Document> parse_event(std::string_view data) {
  // Never destroyed: it may hold a Python value, which must not outlive the interpreter.
  static auto* spare = new std::shared_ptr<rt::json::Document>();
  return rt::json::parse(data, *spare);
}

EventStream::EventStream(nb::object response, Framing framing)
    : response_(std::move(response)),
      native_(&nb::cast<rt::http::Response&>(response_)),
      decoder_(framing, rt::http::kMaxLine, rt::http::kMaxEvent) {}

EventStream EventStream::over_python(nb::object response, Framing framing) {
  EventStream s(framing);
  s.chunks_ = response.attr("aiter_bytes")();
  s.response_ = std::move(response);
  return s;
}

// A stream whose read failed or was cancelled has lost events: it never ends quietly.
void EventStream::check_interrupted() const {
  if (interrupted_ && !closed_)
    throw std::runtime_error("The stream was interrupted while reading and cannot be read further");
}

bool EventStream::ready() {
  check_interrupted();
  return at_ < events_.size() || ended_ || (native_ && drain()); }

void EventStream::raise_fault() {
  AwsFault fault = std::move(*decoder_.take_fault());
  // A body that never gave a frame, and does not say it is an event stream, is something
  // else (whose first bytes read as a frame of any length); one that says so has a
  // broken frame.
  if (never_framed() && !fault.message) {
    std::optional<std::string_view> type;
    if (native_) type = native_->headers().find("content-type");
    if (!type || !rt::http::iequals(type->substr(0, type->find(';')), "application/vnd.amazon.eventstream"))
      raise_not_a_stream();
  }
  interrupted_ = true;
  if (native_) native_->close();
  if (!g_aws_fault_error) throw std::runtime_error(fault.detail);
  raise_error(g_aws_fault_error(fault));
}

const rt::base::SseEvent* EventStream::take() {
  if (at_ == events_.size() && decoder_.has_fault() && !closed_) raise_fault();
  if (at_ == events_.size()) return nullptr;
  current_ = std::move(events_[at_++]);
  ++taken_;
  if (at_ == events_.size()) {
    // A held stream waits with no room kept for the burst of events it began with.
    if (events_.capacity() > 2) std::vector<rt::base::SseEvent>().swap(events_);
    else events_.clear();
    at_ = 0;
    if (tail_unterminated_ && ended_) {
      tail_unterminated_ = false;
      check_tail();
    }
  }
  check_text();
  return &current_;
}

// Event streams are UTF-8 text: an event that is not is named, never read.
void EventStream::check_text() {
  if (is_utf8(current_.data) && is_utf8(current_.event)) return;
  std::string what = "The provider sent text that is not UTF-8 in event " + std::to_string(taken_) + " of the stream";
  if (!current_.event.empty() && current_.event != "message")
    what += is_utf8(current_.event) ? " (" + printable(current_.event) + ")" : std::string(" (its name too)");
  std::string_view data = current_.data;
  size_t bad = first_invalid(data);
  interrupted_ = true;
  if (native_) native_->close();
  raise_error(exceptions::providers::not_utf8(std::move(what), data, bad));
}

void EventStream::keep_head(std::string_view chunk) {
  if (framed_ || head_.size() >= kHeadKept) return;
  head_.append(chunk.substr(0, kHeadKept - head_.size()));
}

// What came instead of events: a proxy's page, a whole reply from a server that ignored
// the request to stream, a body of another framing.
void EventStream::raise_not_a_stream() {
  std::optional<std::string> type;
  if (native_) {
    if (auto v = native_->headers().find("content-type")) type = std::string(*v);
  } else if (nb::object headers = nb::getattr(response_, "headers", nb::none()); !headers.is_none()) {
    nb::object v = headers.attr("get")("content-type");
    if (PyUnicode_Check(v.ptr())) type = nb::cast<std::string>(v);
  }
  std::string what = "The provider's reply to a stream request holds no event (";
  what += type ? "content type " + rt::py::repr(nb::str(printable(*type).c_str())) : std::string("no content type");
  what += ")";
  ended_ = interrupted_ = true;
  events_.clear();
  at_ = 0;
  std::string came = std::move(head_);
  if (native_) native_->close();
  raise_error(exceptions::providers::foreign_reply(what, came));
}

// The last event lacked its end: it is still delivered when what came is whole JSON (a
// server that leaves out the final blank line), refused when the body was cut inside it.
void EventStream::check_tail() {
  if (current_.data.empty() || rt::base::is_done_marker(current_.data)) return;
  try {
    rt::json::parse(current_.data);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    // JSON Lines are a whole reply (a results file) read line by line, not a stream.
    exceptions::providers::raise_unusable_reply(framing() == Framing::JsonLines
                                                    ? "The reply ended inside its last line"
                                                    : "The stream ended inside an event",
                                                current_.data);
  }
}

void EventStream::decode(std::string_view chunk) {
  keep_head(chunk);
  try {
    decoder_.feed(chunk, events_);
  } catch (const rt::base::TooLarge& e) {
    refuse(e);
  }
  if (!framed_ && !events_.empty()) {
    framed_ = true;
    std::string().swap(head_);
  }
  if (decoder_.has_fault()) ended_ = true;
}

void EventStream::finish() {
  ended_ = true;
  try {
    tail_unterminated_ = decoder_.finish(events_);
  } catch (const rt::base::TooLarge& e) {
    refuse(e);
  }
  if (!events_.empty()) framed_ = true;
  // (JSON Lines of no record are an empty list; an AWS body that gives no frame faults.)
  if (framing() == Framing::Sse && never_framed()) raise_not_a_stream();
}

// A line or event over the transport's bound ends the stream at once: the transfer stops
// and fails with the refusal.
void EventStream::refuse(const rt::base::TooLarge& e) {
  ended_ = interrupted_ = true;
  events_.clear();
  at_ = 0;
  raise_error(native_ ? native_->refuse(e) : rt::http::make_refusal(e));
}

bool EventStream::drain() {
  if (closed_) return true;
  rt::http::BodySource body(*native_);
  std::string chunk;
  while (at_ == events_.size() && !ended_) {
    switch (body.next(chunk)) {
      case rt::http::BodySource::Step::Chunk:
        decode(chunk);
        break;
      case rt::http::BodySource::Step::Whole:  // the whole body was read already
        decode(body.whole());
        finish();
        break;
      case rt::http::BodySource::Step::Wait:
        return false;
      case rt::http::BodySource::Step::Failed:
        // A connection lost mid-stream is the transport's failure for every framing.
        ended_ = interrupted_ = true;
        raise_error(body.error());
      case rt::http::BodySource::Step::End:
        finish();
        break;
    }
  }
  return true;
}

nb::object EventStream::pull() { return drain() ? nb::borrow(Py_True) : nb::object(); }

rt::coro::Task<void> EventStream::fill() {
  if (native_) {
    while (!drain()) {
      if (!rt::http::BodySource(*native_).live())
        throw std::runtime_error("The transfer of this stream has stopped");
      // Settled from a loop callback, the wait resumes this frame at once, with no
      // future or Task step in between.
      rt::http::ItemWait wait(*native_, this, nb::find(this));
      ++waits_;
      try {
        co_await rt::coro::await_signal(wait);
      } catch (...) {
        interrupted_ = true;  // cancelled (which stops the transfer) or failed
        throw;
      }
    }
    co_return;
  }
  while (at_ == events_.size() && !ended_ && !closed_) {
    nb::object chunk;
    ++waits_;
    try {
      chunk = co_await rt::coro::anext(chunks_);
    } catch (...) {
      interrupted_ = true;
      throw;
    }
    if (!chunk.is_valid()) {
      finish();
    } else {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw nb::python_error();
      decode({data, static_cast<size_t>(size)});
    }
  }
}

rt::coro::Task<void> EventStream::close() {
  if (closed_) co_return;
  closed_ = true;
  events_.clear();
  at_ = 0;
  if (native_) {
    native_->close();
    co_return;
  }
  co_await rt::coro::await_py(response_.attr("aclose")());
}

int EventStream::traverse(visitproc visit, void* arg) const {
  Py_VISIT(response_.ptr());
  Py_VISIT(chunks_.ptr());
  return 0;
}

void EventStream::clear() {
  chunks_.reset();
  // Our transport's response stays: the transfer must be stopped before it goes.
  if (!native_) response_.reset();
}

// --- the Python face --------------------------------------------------------------

namespace {

rt::coro::Task<nb::object> anext(nb::object self) {
  EventStream& s = nb::cast<EventStream&>(self);
  for (;;) {
    const rt::base::SseEvent* e = co_await s.next();
    if (!e) stop_async_iteration();
    if (s.framing() == Framing::Sse && rt::base::is_done_marker(e->data)) {
      // Read the rest, so the connection ends cleanly and can be reused.
      while (co_await s.next()) {
      }
      stop_async_iteration();
    }
    if (s.framing() == Framing::AwsEventStream) {
      // {event type: payload}, as botocore yields each event.
      nb::dict event;
      event[nb::str(e->event.data(), e->event.size())] =
          e->data.empty() ? nb::object(nb::dict()) : rt::json::loads(e->data);
      co_return event;
    }
    if (e->data.empty()) continue;  // keep-alive events carry no payload
    co_return rt::json::wire_value(rt::json::parse(e->data));
  }
}

rt::coro::Task<nb::object> aclose(nb::object self) {
  co_await nb::cast<EventStream&>(self).close();
  co_return nb::none();
}

rt::coro::Task<nb::object> aenter(nb::object self) { co_return self; }

// Reads the rest of the stream in C++, parsing each event without building Python
// objects: (events, waits on the loop, the last event's data).
rt::coro::Task<nb::object> consume(nb::object self) {
  EventStream& s = nb::cast<EventStream&>(self);
  size_t count = 0;
  std::string last;
  while (const rt::base::SseEvent* e = co_await s.next()) {
    if (e->data.empty() || (s.framing() == Framing::Sse && rt::base::is_done_marker(e->data))) continue;
    if (!rt::json::parse_transient(e->data)) rt::json::parse(e->data);  // json.loads' verdict
    ++count;
    last = e->data;
  }
  co_return nb::make_tuple(count, s.waits(), last);
}

EventStream open(nb::object response, std::string_view framing) {
  Framing f = framing == "sse" ? Framing::Sse : framing == "jsonl" ? Framing::JsonLines
                                                                   : throw nb::value_error("framing must be 'sse' or 'jsonl'");
  if (nb::isinstance<rt::http::Response>(response)) return EventStream(std::move(response), f);
  if (!nb::hasattr(response, "aiter_bytes"))
    rt::py::raise_type_error("response must be a streamed response of our transport or of httpx");
  return EventStream::over_python(std::move(response), f);
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<EventStream>(self)->traverse(visit, arg);
}

int stream_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<EventStream>(self)->clear();
  return 0;
}

PyType_Slot stream_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {0, nullptr},
};

}  // namespace

nb::object make_stream(EventStream&& stream) { return nb::cast(std::move(stream), nb::rv_policy::move); }

EventStream* as_event_stream(nb::handle h) {
  if (!nb::inst_check(h) || !nb::isinstance<EventStream>(h) || !nb::inst_ready(h)) return nullptr;
  return nb::inst_ptr<EventStream>(h);
}

void bind_event_stream(nb::module_& m) {
  const std::string qual = nb::cast<std::string>(m.attr("__name__")) + ".AsyncStream.";
  nb::class_<EventStream>(m, "AsyncStream",
                          "A streamed reply: iterate it for one wire object per event.",
                          nb::type_slots(stream_slots))
      .def("__init__", [](EventStream* self, nb::object response, std::string_view framing) {
             new (self) EventStream(open(std::move(response), framing));
           }, nb::arg("response"), nb::arg("framing") = "sse",
           "The events of a streamed response: \"sse\" (server-sent events) or \"jsonl\" (JSON Lines).")
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", rt::coro::async_fn(qual + "__anext__", anext))
      .def("close", rt::coro::async_fn(qual + "close", aclose),
           "Stops reading the stream and releases its connection.")
      .def("__aenter__", rt::coro::async_fn(qual + "__aenter__", aenter))
      .def("__aexit__", [qual](nb::object self, nb::args) {
        return rt::coro::to_python(aclose(std::move(self)), qual + "__aexit__");
      })
      .def_prop_ro("response", [](const EventStream& s) { return nb::borrow(s.response()); },
                   "The HTTP response the events are read from.");
  rt::coro::def_async(m, "_consume", consume, nb::arg("stream"),
                      "Reads the rest of `stream` in C++: (events, waits on the loop, last data).");
}

}  // namespace inference::providers
