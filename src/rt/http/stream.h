// Asynchronous iteration over a streamed body: raw chunks, text lines, server-sent
// events or whole-body reads, each `__anext__` a future of the loop.
#pragma once

#include <variant>

#include "rt/base/fifo.h"
#include "rt/base/framed_events.h"
#include "rt/base/lines.h"
#include "rt/http/body_source.h"
#include "rt/http/limits.h"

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
  std::variant<std::string, rt::base::LineSplitter, rt::base::FramedEventDecoder> decoder_;
  nb::object last_id_text_;  // the id of the last event, as given to Python
};

// A new Python iterator over the body of the Python Response `response`.
nb::object iterate(nb::handle response, BodyIterator::Mode mode);

}  // namespace rt::http
