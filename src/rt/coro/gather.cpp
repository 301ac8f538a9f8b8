#include "rt/coro/gather.h"

#include <memory>

#include "rt/coro/loop.h"

namespace rt::coro {
namespace {

struct Progress {
  nb::object all;  // resolved when every child is done or one has failed
  std::size_t remaining = 0;
  std::ptrdiff_t failed = -1;
};

// Children still running when the gather ends (failure or cancellation) are cancelled.
struct Children {
  std::vector<nb::object> futures;
  ~Children() {
    for (nb::object& f : futures) {
      PyObject* r = PyObject_CallMethod(f.ptr(), "cancel", nullptr);
      if (!r) PyErr_WriteUnraisable(f.ptr());
      Py_XDECREF(r);
    }
  }
};

nb::handle ensure_future() {
  static rt::py::Immortal fn(rt::py::lookup("asyncio.ensure_future"));
  return *fn;
}

}  // namespace

Task<nb::list> gather(std::vector<nb::object> awaitables) {
  nb::list results;
  if (awaitables.empty()) co_return results;
  nb::object loop = running_loop();
  Children children;
  children.futures.reserve(awaitables.size());
  for (nb::object& a : awaitables)
    children.futures.push_back(ensure_future()(a, nb::arg("loop") = loop));

  auto progress = std::make_shared<Progress>();
  progress->all = loop.attr("create_future")();
  progress->remaining = children.futures.size();
  for (std::size_t i = 0; i < children.futures.size(); ++i) {
    children.futures[i].attr("add_done_callback")(nb::cpp_function([progress, i](nb::handle f) {
      // Reading the exception also marks it retrieved, so later failures are not logged.
      bool failed = nb::cast<bool>(f.attr("cancelled")()) || !f.attr("exception")().is_none();
      if (nb::cast<bool>(progress->all.attr("done")())) return;
      if (failed) progress->failed = static_cast<std::ptrdiff_t>(i);
      if (failed || --progress->remaining == 0) progress->all.attr("set_result")(nb::none());
    }));
  }
  co_await await_py(progress->all);
  if (progress->failed >= 0) children.futures[progress->failed].attr("result")();
  for (nb::object& f : children.futures) results.append(f.attr("result")());
  co_return results;
}

}  // namespace rt::coro
