// ravu_inference.observability.tracing: the process-wide tracer and the span attribute
// keys every model call writes.
#include <atomic>
#include <mutex>

#include "inference/companion.h"
#include "inference/observability/guard.h"
#include "inference/observability/modules.h"
#include "inference/observability/vocabulary.h"
#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/unlocked.h"

namespace inference::observability {
namespace {

// Provides one tracer for the whole process and publishes the span attribute names to Python.
// get_tracer() creates the tracer on first use and keeps it in an atomic slot, so later calls take
// no lock. If creation fails, the caller gets a tracer that records nothing, either
// OpenTelemetry's or the one defined here. init_tracing() must run first, since it builds that
// last fallback.
constexpr const char* kModule = "ravu_inference.observability.tracing";
// Used both as the name of the installed distribution whose version is looked up and as the name
// given to the tracer.
constexpr const char* kScope = "ravu-inference";

// Filled once, by the first call that creates the tracer; never released.
std::atomic<PyObject*> tracer_slot{nullptr};
// Guards only the creation of the tracer. Reading a filled slot goes without it.
std::mutex tracer_lock;
rt::py::Immortal noop_tracer_class;

std::string installed_version() {
  nb::object metadata = rt::py::import("importlib.metadata");
  nb::object not_found = metadata.attr("PackageNotFoundError");
  try {
    return nb::cast<std::string>(metadata.attr("version")(kScope));
  } catch (nb::python_error& e) {
    // Only a distribution that is not installed gets the substitute version. Other errors go up
    // and make the creation of the tracer fail.
    if (!e.matches(not_found)) throw;
    return "0.0.0";
  }
}

nb::object create_tracer() {
  std::string version = installed_version();
  return rt::py::lookup("opentelemetry.trace.get_tracer")(kScope, version);
}

// Stands in when no tracer can be had: spans go nowhere and the call goes on.
nb::object noop_tracer() {
  try {
    return rt::py::lookup("opentelemetry.trace.NoOpTracer")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  // Reached when OpenTelemetry or its no-op class cannot be found.
  return noop_tracer_class();
}

nb::object get_tracer() {
  if (PyObject* t = tracer_slot.load(std::memory_order_acquire)) return nb::borrow(t);
  // Declared outside the block below, so the mutex stays held after the GIL has been taken back,
  // until the function returns.
  std::unique_lock<std::mutex> lock(tracer_lock, std::defer_lock);
  {
    // Wait without the GIL: the thread creating the tracer may need it to finish.
    rt::py::WithoutGil release;
    lock.lock();
  }
  // Another thread may have filled the slot during the wait. Without this second look, each
  // waiting thread would create a tracer of its own.
  if (PyObject* t = tracer_slot.load(std::memory_order_acquire)) return nb::borrow(t);
  nb::object tracer;
  nb::object error = catch_ordinary([&] { tracer = create_tracer(); });
  // The slot stays empty after a failure, so the next call tries again and a passing problem does
  // not switch tracing off for good.
  if (error.is_valid()) {
    companion_logger(kModule).exception(
        "Failed to create the tracer; spans of this call are not recorded.", error);
    return noop_tracer();
  }
  // The copy adds a reference that the slot keeps, while `tracer` still holds the one being
  // returned. The release store pairs with the acquire loads above, so a thread that sees the
  // pointer also sees the finished object.
  tracer_slot.store(nb::object(tracer).release().ptr(), std::memory_order_release);
  return tracer;
}

// A tracer and span that record nothing, for a host without OpenTelemetry.
void define_noop_tracer() {
  rt::py::ClassBuilder span("_NoOpSpan", kModule);
  span.doc("A span that records nothing.");
  // Any arguments are accepted, so callers can use this span exactly like a recording one.
  auto self_ = [](nb::handle self, nb::args, nb::kwargs) { return nb::borrow(self); };
  auto nothing = [](nb::handle, nb::args, nb::kwargs) {};
  span.method("__enter__", self_, nb::arg("self"), nb::arg("args"), nb::arg("kwargs"));
  span.method(
      "__exit__", [](nb::handle, nb::args) { return false; }, nb::arg("self"), nb::arg("args"));
  for (const char* name : {"set_attribute", "set_attributes", "add_event", "record_exception",
                           "set_status", "update_name", "end"})
    span.method(name, nothing, nb::arg("self"), nb::arg("args"), nb::arg("kwargs"));
  span.method(
      "is_recording", [](nb::handle) { return false; }, nb::arg("self"));
  nb::object span_class = span.build();

  rt::py::ClassBuilder tracer("_NoOpTracer", kModule);
  tracer.doc("A tracer whose spans record nothing.");
  // Captures the span class by value, which keeps it alive for as long as the methods exist. Each
  // start gives a new span.
  auto start = [span_class](nb::handle, nb::args, nb::kwargs) { return span_class(); };
  tracer.method("start_span", start, nb::arg("self"), nb::arg("args"), nb::arg("kwargs"));
  tracer.method("start_as_current_span", start, nb::arg("self"), nb::arg("args"),
                nb::arg("kwargs"));
  noop_tracer_class = tracer.build();
}

}  // namespace

void init_tracing() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the tracer and the span attribute keys.");
  m.attr("SpanAttribute") = rt::enums::make_constants(
      "SpanAttribute", kModule, "OpenTelemetry GenAI semantic convention attributes.",
      {{"COMPONENT_NAME", span_attribute::kComponentName},
       {"ERROR_TYPE", span_attribute::kErrorType},
       {"INPUT_MESSAGES", span_attribute::kInputMessages},
       {"OPERATION_NAME", span_attribute::kOperationName},
       {"OUTPUT_MESSAGES", span_attribute::kOutputMessages},
       {"PROVIDER_NAME", span_attribute::kProviderName},
       {"REQUEST_MODEL", span_attribute::kRequestModel},
       {"REQUEST_STREAM", span_attribute::kRequestStream},
       {"RESPONSE_IS_BYOK", span_attribute::kResponseIsByok},
       {"RESPONSE_PROVIDER_NAME", span_attribute::kResponseProviderName},
       {"RESPONSE_TIME_TO_FIRST_CHUNK", span_attribute::kResponseTimeToFirstChunk},
       {"SYSTEM_INSTRUCTIONS", span_attribute::kSystemInstructions},
       {"TOOL_DEFINITIONS", span_attribute::kToolDefinitions},
       {"USAGE_CACHE_READ_INPUT_TOKENS", span_attribute::kUsageCacheReadInputTokens},
       {"USAGE_CACHE_WRITE_INPUT_TOKENS", span_attribute::kUsageCacheWriteInputTokens},
       {"USAGE_INPUT_TOKENS", span_attribute::kUsageInputTokens},
       {"USAGE_OUTPUT_TOKENS", span_attribute::kUsageOutputTokens},
       {"USAGE_REASONING_OUTPUT_TOKENS", span_attribute::kUsageReasoningOutputTokens},
       {"USAGE_STATUS", span_attribute::kUsageStatus},
       {"USAGE_INVALID_REASON", span_attribute::kUsageInvalidReason}});
  // Fills noop_tracer_class before get_tracer is exposed, so the fallback is ready for the first
  // call.
  define_noop_tracer();
  m.def("get_tracer", &get_tracer,
        "The process-wide OpenTelemetry tracer, created by the first call.");
}

}  // namespace inference::observability
