/*
 * Builds the Python-visible parts that realtime streamer, orchestrator and session classes have in
 * common: class-level defaults, abstract coroutine hooks and type annotations, written into a
 * ClassBuilder while the class is being put together. The remaining helpers work at run time. One
 * logs a streamer's start; two deal with asyncio cancellation, one raising it and the other
 * reading from the task's own counter whether it was requested.
 */
#include "inference/realtime_session/streamer_base.h"

#include <string>

#include "rt/coro/task.h"
#include "rt/py/annotate.h"

namespace inference::realtime_session {

void log_start_line(nb::handle self) {
  nb::str head(("Starting '" + class_name(self) + "'. ").c_str());
  nb::object tail = self.attr("_additional_message");
  // PyUnicode_Concat returns a new reference, which steal takes over below, or null with an error
  // set, as when `_additional_message` is not a str.
  PyObject* line = PyUnicode_Concat(head.ptr(), tail.ptr());
  if (!line) throw nb::python_error();
  self.attr("_logger").attr("info")(nb::steal(line));
}

void raise_cancelled() {
  static constinit rt::py::Once cancelled{[] { return rt::py::lookup("asyncio.CancelledError"); }};
  // python_error picks up the pending Python error, so it must be set before the throw.
  PyErr_SetNone(cancelled.ptr());
  throw nb::python_error();
}

bool cancelled_from_outside() {
  static constinit rt::py::Once current_task{[] { return rt::py::lookup("asyncio.current_task"); }};
  // Task.cancelling() counts cancel() requests not yet withdrawn: 1 after one cancel(), 0 when a
  // callee merely raised CancelledError. There must be a current task.
  return nb::cast<long>(current_task().attr("cancelling")()) > 0;
}

void add_streamer_members(rt::py::ClassBuilder& b, const char* module) {
  b.attr("state", nb::none());
  b.attr("_additional_message", nb::str(""));
  b.attr("_logger", module_logger(module));
  rt::py::attribute_types(b, {{"state", "RealtimeState | None"}, {"_additional_message", "str"},
                              {"_logger", "logging.Logger"}});
}

void annotate_orchestrator(rt::py::ClassBuilder& b, bool tools) {
  constexpr const char* queue = "asyncio.Queue[RealtimeEvent]";
  rt::py::method_types(b, "__init__",
                          {{"task_group", "asyncio.TaskGroup"},
                           {"input_queue", queue},
                           {"output_queue", queue},
                           {"input_streamers", "list[BaseInputStreamer]"},
                           {"output_streamers", "list[BaseOutputStreamer]"},
                           {"state", "RealtimeState"},
                           {"logger", "logging.Logger"}});
  if (tools) rt::py::method_types(b, "__init__", {{"tool_dict", "dict[str, Tool]"}});
  // Annotates only loops already in the class namespace, so this must run after the methods are
  // added; an inherited `start` is skipped.
  for (const char* loop : {"start", "_send_model_input", "_receive_model_output",
                           "_stream_output", "_execute_tool_calling"})
    if (b.ns().contains(loop)) rt::py::method_types(b, loop, {{"return", "None"}});
  if (b.ns().contains("_task_bodies"))
    rt::py::method_types(b, "_task_bodies",
                            {{"return", "list[Callable[[], Coroutine[Any, Any, None]]]"}});
}

void annotate_session_run(rt::py::ClassBuilder& b, const char* name) {
  rt::py::method_types(b, name,
                          {{"input_streamers", "list[BaseInputStreamer]"},
                           {"output_streamers", "list[BaseOutputStreamer]"},
                           {"state", "RealtimeState"},
                           {"return", "None"}});
}

rt::coro::Task<void> not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
  // Unreachable, but it makes this a coroutine, so the error travels through the Task instead of
  // leaving the call itself.
  co_return;
}

void add_abstract_coroutine(rt::py::ClassBuilder& b, const char* name, const char* doc,
                            bool takes_event) {
  std::string sig = std::string("def ") + name +
                    (takes_event ? "(self, event: RealtimeEvent) -> None" : "(self) -> None");
  if (takes_event)
    b.method(name,
             rt::coro::async_fn(b.qualname(name), [](nb::object, nb::object) { return not_implemented(); }),
             nb::arg("self"), nb::arg("event").none(), nb::sig(sig.c_str()), doc);
  else
    b.method(name, rt::coro::async_fn(b.qualname(name), [](nb::object) { return not_implemented(); }),
             nb::arg("self"), nb::sig(sig.c_str()), doc);
  b.mark_abstract(name);
}

}  // namespace inference::realtime_session
