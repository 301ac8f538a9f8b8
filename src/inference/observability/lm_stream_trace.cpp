// ravu_inference.observability.lm_stream_trace: time to the first streamed chunk of a
// model call, recorded once on its span.
#include <algorithm>
#include <chrono>

#include "inference/companion.h"
#include "inference/observability/guard.h"
#include "inference/observability/modules.h"
#include "inference/observability/vocabulary.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::observability {
namespace {

// Measures how long a model call takes to deliver its first streamed chunk and writes that to a
// span. `start_request` stores a start time, which a retry may overwrite, and `record_first_chunk`
// turns it into seconds and closes the state for good. Both check the same flag first, so calls
// after the first recorded chunk do nothing. A failure to write to the span is logged and doesn't
// reach the caller.
constexpr const char* kModule = "ravu_inference.observability.lm_stream_trace";

// Seconds on a monotonic clock: setting the wall clock never bends a duration.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void init(nb::handle self, nb::handle span) {
  self.attr("_span") = span;
  self.attr("_request_start_time") = nb::none();
  self.attr("_first_chunk_recorded") = nb::bool_(false);
}

// A retry moves the start forward, so failed attempts don't count: starts at 10.0 and 12.0 with a
// chunk at 12.5 record 0.5 seconds. Once a chunk is recorded, the start stays as it is.
void start_request(nb::handle self) {
  if (nb::cast<bool>(self.attr("_first_chunk_recorded"))) return;
  self.attr("_request_start_time") = nb::float_(now());
}

void record_first_chunk(nb::handle self) {
  if (nb::cast<bool>(self.attr("_first_chunk_recorded"))) return;
  nb::object start = self.attr("_request_start_time");
  // A chunk with no started request has nothing to measure from. The flag stays false, so a later
  // start can still be recorded.
  if (start.is_none()) return;
  // Set before the span is touched, so a failed write isn't tried again, or logged again, on every
  // following chunk.
  self.attr("_first_chunk_recorded") = nb::bool_(true);
  double elapsed = std::max(0.0, now() - nb::cast<double>(start));
  // Only the span call runs under the guard: an ordinary failure comes back as an exception
  // object, while a cancellation passes through to the caller.
  nb::object error = catch_ordinary([&] {
    self.attr("_span").attr("set_attribute")(span_attribute::kResponseTimeToFirstChunk, elapsed);
  });
  if (error.is_valid())
    companion_logger(kModule).exception("Failed to record the time to first chunk.", error);
}

}  // namespace

void init_lm_stream_trace() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the stream trace state of LM calls.");
  rt::py::ClassBuilder b("LMStreamTraceState", kModule);
  b.doc("Records the time to the first streamed chunk on a span, once.");
  // Must list each attribute that `init` sets; slots take the place of a per-instance dictionary,
  // so an unlisted one can't be assigned.
  b.attr("__slots__", nb::make_tuple("_span", "_request_start_time", "_first_chunk_recorded"));
  b.method("__init__", &init, nb::arg("self"), nb::arg("span").none());
  b.method("start_request", &start_request, nb::arg("self"),
           "Starts, or restarts, the clock for the current provider attempt.");
  b.method("record_first_chunk", &record_first_chunk, nb::arg("self"),
           "Records the time elapsed since the attempt started, once per span.");
  m.attr("LMStreamTraceState") = b.build();
}

}  // namespace inference::observability
