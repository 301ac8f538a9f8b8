#include "rt/coro/gather.h"

#include <memory>
#include <unordered_map>

#include "rt/coro/loop.h"

namespace rt::coro {
namespace {

// Shared by the gather and the one done-callback of all its children.
struct Progress {
  std::vector<nb::object> futures;
  std::unordered_map<PyObject*, std::size_t> index;
  nb::object wake;  // resolved when the gather has something to do
  std::size_t remaining = 0;
  std::ptrdiff_t failed = -1;
  bool settling = false;  // failed or cancelled: only the end of every child matters

  void child_done(nb::handle f) {
    auto it = index.find(f.ptr());
    if (it == index.end()) return;
    // Reading the exception also marks it retrieved, so later failures are not logged.
    bool bad = nb::cast<bool>(f.attr("cancelled")()) || !f.attr("exception")().is_none();
    --remaining;
    if (bad && failed < 0) failed = static_cast<std::ptrdiff_t>(it->second);
    if (remaining == 0 || (bad && !settling)) wake_up();
  }
  void wake_up() {
    if (wake.is_valid() && !nb::cast<bool>(wake.attr("done")())) wake.attr("set_result")(nb::none());
  }
};

// Children still running when the gather ends early (GeneratorExit) are cancelled.
struct Cancel {
  Progress& p;
  ~Cancel() {
    if (p.remaining == 0) return;
    for (nb::object& f : p.futures) {
      PyObject* r = PyObject_CallMethod(f.ptr(), "cancel", nullptr);
      if (!r) PyErr_WriteUnraisable(f.ptr());
      Py_XDECREF(r);
    }
  }
};

nb::handle ensure_future() {
  static constinit rt::py::Once fn{[] { return rt::py::lookup("asyncio.ensure_future"); }};
  return *fn;
}

}  // namespace

// On a failure or a cancellation every child still running is cancelled, and the gather
// waits until all of them have finished (their clean-up included) before it raises, as
// asyncio.gather does.
Task<nb::list> gather(std::vector<nb::object> awaitables) {
  nb::list results;
  if (awaitables.empty()) co_return results;
  nb::object loop = running_loop();
  auto progress = std::make_shared<Progress>();
  Progress& p = *progress;
  Cancel cancel{p};
  p.futures.reserve(awaitables.size());
  for (nb::object& a : awaitables) {
    p.futures.push_back(ensure_future()(std::move(a), nb::arg("loop") = loop));
    p.index.emplace(p.futures.back().ptr(), p.futures.size() - 1);
  }
  p.remaining = p.futures.size();
  nb::object on_done = nb::cpp_function([weak = std::weak_ptr<Progress>(progress)](nb::handle f) {
    if (auto p = weak.lock()) p->child_done(f);
  });
  for (nb::object& f : p.futures) f.attr("add_done_callback")(on_done);

  nb::object create_future = loop.attr("create_future");
  std::exception_ptr interrupted;  // the gather's own cancellation
  while (p.remaining > 0 && (p.settling || p.failed < 0)) {
    p.wake = create_future();
    try {
      co_await await_py(nb::object(p.wake));
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_GeneratorExit)) throw;  // closed: nothing may be awaited
      if (!interrupted) interrupted = std::current_exception();
    }
    if (!p.settling && (interrupted || p.failed >= 0)) {
      p.settling = true;
      for (nb::object& f : p.futures) f.attr("cancel")();
    }
  }
  if (interrupted) std::rethrow_exception(interrupted);
  if (p.failed >= 0) p.futures[p.failed].attr("result")();
  for (nb::object& f : p.futures) results.append(f.attr("result")());
  co_return results;
}

}  // namespace rt::coro
