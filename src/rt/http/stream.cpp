/*
 * Turns a transfer's body into items for Python's `async for`. `anext` asks `pull` for one item;
 * `pull` serves the queue first, then takes steps from the BodySource, decoding each chunk into
 * the queue until it has an item, must wait or reaches the end. When it must wait, `anext`
 * registers a future with the source. Failures and the end of iteration travel as Python
 * exceptions, which `anext` puts into the awaitable.
 */
#include "rt/http/stream.h"

#include "rt/coro/async_iter.h"
#include "rt/http/awaitable.h"
#include "rt/py/object.h"

#include <stdexcept>

namespace rt::http {
namespace {

using rt::py::raise_instance;

// Invalid UTF-8 becomes replacement characters instead of failing the iteration.
nb::object text(std::string_view s) {
  return nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

// `r_` points into the Python object that `response_` keeps alive, so it stays valid when the
// iterator itself is moved. Bytes and All leave the variant at its first alternative, an empty
// string.
BodyIterator::BodyIterator(nb::object response, Mode mode)
    : response_(std::move(response)), r_(&nb::cast<Response&>(response_)), mode_(mode) {
  if (mode == Mode::Lines) decoder_.emplace<rt::base::LineSplitter>(true, kMaxLine);
  if (mode == Mode::Events)
    decoder_.emplace<rt::base::FramedEventDecoder>(rt::base::Framing::Sse, kMaxLine, kMaxEvent);
}

void BodyIterator::add_events(std::vector<rt::base::SseEvent>& events) {
  static constinit rt::py::Once message{[] { return nb::str("message"); }};
  for (auto& e : events) {
    // Events mostly repeat the last id: its text is made once.
    if (!last_id_text_.is_valid() || !rt::py::is_text(last_id_text_, e.id)) last_id_text_ = text(e.id);
    // Events of the default type share one Python string.
    Event out{e.event == "message" ? nb::borrow(*message) : text(e.event), text(e.data),
              last_id_text_, e.retry ? nb::int_(*e.retry) : nb::none()};
    items_.push_back(nb::cast(std::move(out)));
  }
}

// Runs `decode(events)` on a vector of events kept between calls (under the GIL), so
// that a chunk's events do not grow a new vector each time; a nested call (Python run
// by add_events) gets a vector of its own.
template <typename F>
void BodyIterator::with_events(F&& decode) {
  static std::vector<rt::base::SseEvent> spare;
  std::vector<rt::base::SseEvent> events;
  // Leaves `spare` empty, which is what gives a nested call its own vector.
  events.swap(spare);
  decode(events);
  add_events(events);
  events.clear();
  // Keeps the roomier of the two: if a nested call left room for 8 events and this one has 64, the
  // 64 are kept.
  if (events.capacity() > spare.capacity()) events.swap(spare);
}

void BodyIterator::decode(std::string_view chunk) {
  try {
    if (auto* lines = std::get_if<rt::base::LineSplitter>(&decoder_))
      lines->feed(chunk, [&](std::string_view line) { items_.push_back(text(line)); });
    else if (auto* sse = std::get_if<rt::base::FramedEventDecoder>(&decoder_))
      with_events([&](auto& events) { sse->feed(chunk, events); });
  } catch (const rt::base::TooLarge& e) {
    refuse(e);
  }
}

// Runs once the body has ended; finishing can still yield items or pass a bound.
void BodyIterator::finish_decoding() {
  try {
    if (auto* lines = std::get_if<rt::base::LineSplitter>(&decoder_))
      lines->finish([&](std::string_view line) { items_.push_back(text(line)); });
    else if (auto* sse = std::get_if<rt::base::FramedEventDecoder>(&decoder_))
      with_events([&](auto& events) { sse->finish(events); });
  } catch (const rt::base::TooLarge& e) {
    refuse(e);
  }
}

// A bound reached ends the iteration with the transfer's failure at once.
void BodyIterator::refuse(const rt::base::TooLarge& refusal) {
  done_ = true;
  items_.clear();
  // Replacing the decoder frees what it had buffered.
  decoder_.emplace<std::string>();
  raise_instance(r_->refuse(refusal));
}

int BodyIterator::traverse(visitproc visit, void* arg) const {
  // Py_VISIT skips null, so this also holds after clear().
  Py_VISIT(response_.ptr());
  for (const nb::object& item : items_) Py_VISIT(item.ptr());
  return 0;
}

void BodyIterator::clear() {
  // Must come before `response_` is released, as `r_` points into that object.
  if (r_) BodySource(*r_).forget(this);
  r_ = nullptr;
  done_ = true;
  items_.clear();
  response_.reset();
}

nb::object BodyIterator::pull() {
  if (!r_) rt::coro::stop_async_iteration();
  BodySource body(*r_);
  // Once `done_` is set, items still queued are handed out even if the client closes.
  if (!done_ && body.closed_by_client()) {
    // Closing the client ends its streams at once: events decoded or bytes received
    // before it are not handed out afterwards.
    done_ = true;
    items_.clear();
    raise_instance(body.error());
  }
  for (;;) {
    if (!items_.empty()) {
      nb::object item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    if (done_) rt::coro::stop_async_iteration();
    std::string chunk;
    switch (body.next(chunk)) {
      case BodySource::Step::Chunk:
        if (mode_ == Mode::Bytes) return nb::bytes(chunk.data(), chunk.size());
        if (mode_ == Mode::All) {
          std::string& gathered = std::get<std::string>(decoder_);
          // Checked before appending, so the gathered body never exceeds the bound; refuse()
          // throws, and the append is not reached.
          if (gathered.size() + chunk.size() > kMaxBody) refuse(rt::base::TooLarge("The reply's body", kMaxBody));
          gathered += chunk;
        } else {
          decode(chunk);
        }
        break;
      case BodySource::Step::Whole: {
        done_ = true;
        const std::string& content = body.whole();
        if (mode_ == Mode::All || mode_ == Mode::Bytes) {
          // An empty body still gives one empty item for All, but none for Bytes.
          if (mode_ == Mode::All || !content.empty())
            items_.push_back(nb::bytes(content.data(), content.size()));
        } else {
          decode(content);
          finish_decoding();
        }
        // Leaves only the switch: the loop goes round again and serves the queue, or ends if it is
        // empty.
        break;
      }
      case BodySource::Step::Wait:
        // A null object means nothing is available yet, and the caller has to wait.
        return nb::object();
      case BodySource::Step::Failed:
        done_ = true;
        raise_instance(body.error());
      case BodySource::Step::End:
        done_ = true;
        if (mode_ == Mode::All) {
          // The bytes are made from the returned reference, as the gathered string has been given
          // away by move.
          const std::string& content = body.keep_whole(std::move(std::get<std::string>(decoder_)));
          items_.push_back(nb::bytes(content.data(), content.size()));
        } else {
          finish_decoding();
        }
        break;
    }
  }
}

nb::object iterate(nb::handle response, BodyIterator::Mode mode) {
  return nb::cast(BodyIterator(nb::borrow(response), mode), nb::rv_policy::move);
}

nb::object BodyIterator::anext(nb::handle self, bool future) {
  if (!r_) throw std::runtime_error("The body of this iterator was released");
  BodySource body(*r_);
  // One waiter at a time: a second call before the first is answered is an error.
  if (body.awaited()) throw std::runtime_error("The next item of this body is awaited already");
  nb::object item, error;
  try {
    item = pull();
  } catch (nb::python_error& e) {
    // Caught here so that the end of iteration or a failure surfaces when the result is awaited,
    // not from the call itself.
    error = rt::py::error_value(e);
  }
  // With an item or error at hand, no loop future is needed unless the caller insists on one.
  if (!future && (item.is_valid() || error.is_valid()))
    return error.is_valid() ? ready_error(std::move(error)) : ready(std::move(item));
  nb::object f = body.make_future();
  if (error.is_valid())
    f.attr("set_exception")(error);
  else if (item.is_valid())
    f.attr("set_result")(item);
  else
    body.wait(f, this, nb::borrow(self));
  return f;
}

}  // namespace rt::http
