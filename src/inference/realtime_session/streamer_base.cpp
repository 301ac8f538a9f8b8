#include "inference/realtime_session/streamer_base.h"

#include "rt/coro/task.h"

namespace inference::realtime_session {

void log_start_line(nb::handle self) {
  nb::str head(("Starting '" + class_name(self) + "'. ").c_str());
  nb::object tail = self.attr("_additional_message");
  PyObject* line = PyUnicode_Concat(head.ptr(), tail.ptr());
  if (!line) throw nb::python_error();
  self.attr("_logger").attr("info")(nb::steal(line));
}

void raise_cancelled() {
  static constinit rt::py::Once cancelled{[] { return rt::py::lookup("asyncio.CancelledError"); }};
  PyErr_SetNone(cancelled.ptr());
  throw nb::python_error();
}

bool cancelled_from_outside() {
  static constinit rt::py::Once current_task{[] { return rt::py::lookup("asyncio.current_task"); }};
  return nb::cast<long>(current_task().attr("cancelling")()) > 0;
}

void add_streamer_members(rt::py::ClassBuilder& b, const char* module) {
  b.attr("state", nb::none());
  b.attr("_additional_message", nb::str(""));
  b.attr("_logger", module_logger(module));
}

rt::coro::Task<void> not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
  co_return;
}

void add_abstract_coroutine(rt::py::ClassBuilder& b, const char* name, const char* doc,
                            bool takes_event) {
  if (takes_event)
    b.method(name,
             rt::coro::async_fn(b.qualname(name), [](nb::object, nb::object) { return not_implemented(); }),
             nb::arg("self"), nb::arg("event").none(), doc);
  else
    b.method(name, rt::coro::async_fn(b.qualname(name), [](nb::object) { return not_implemented(); }),
             nb::arg("self"), doc);
  b.mark_abstract(name);
}

}  // namespace inference::realtime_session
