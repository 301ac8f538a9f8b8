// ravu_core.utils.concurrency: blocking code and coroutines, each from the other.
#include <exception>
#include <thread>
#include <vector>

#include "core/awaitable.h"
#include "core/modules.h"
#include "rt/coro/gather.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"
#include "rt/py/unlocked.h"

namespace core::utils {
namespace {

constexpr const char* kModule = "ravu_core.utils.concurrency";

// The wrapper takes the wrapped function's name, docstring and signature.
nb::object wrap_like(nb::object impl, nb::handle func, bool coroutine) {
  static constinit rt::py::Once update_wrapper{
      [] { return rt::py::lookup("functools.update_wrapper"); }};
  nb::object wrapper = rt::py::make_function(std::move(impl), {"wrapper", "", kModule, nullptr, {}});
  update_wrapper(wrapper, func);
  if (coroutine) rt::py::mark_coroutine_function(wrapper);
  return wrapper;
}

// asyncify(func): awaiting the result's calls runs `func` on a worker thread.
nb::object asyncify(nb::object func) {
  if (!PyCallable_Check(func.ptr())) rt::py::raise_type_error("asyncify needs a callable.");
  nb::object impl = nb::cpp_function(
      rt::coro::async_fn("asyncify.wrapper", [func](nb::args args, nb::kwargs kwargs) {
        return in_worker_thread(func, args, kwargs);
      }));
  return wrap_like(impl, func, true);
}

// Runs `coroutine_function(*args, **kwargs)` to completion. Without a running loop in
// this thread it runs here (asyncio.run); with one, it runs on a new thread's loop
// while this thread waits, since that loop cannot be re-entered. The caller's context
// variables are seen in both cases.
nb::object run_sync(nb::handle coroutine_function, nb::args args, nb::kwargs kwargs) {
  static constinit rt::py::Once get_running_loop{
      [] { return rt::py::lookup("asyncio._get_running_loop"); }};
  static constinit rt::py::Once asyncio_run{[] { return rt::py::lookup("asyncio.run"); }};
  static constinit rt::py::Once copy_context{
      [] { return rt::py::lookup("contextvars.copy_context"); }};
  if (get_running_loop().is_none())
    return asyncio_run(coroutine_function(*args, **kwargs));

  nb::object context = copy_context();
  nb::object result;
  std::exception_ptr failure;
  nb::object fn = nb::borrow(coroutine_function);
  auto work = [&] {
    nb::gil_scoped_acquire gil;
    try {
      nb::object starter = nb::cpp_function([&]() { return asyncio_run(fn(*args, **kwargs)); });
      result = context.attr("run")(starter);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  {
    rt::py::WithoutGil release;
    std::thread worker(work);
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

nb::object syncify(nb::object func) {
  if (!PyCallable_Check(func.ptr())) rt::py::raise_type_error("syncify needs a callable.");
  nb::object impl = nb::cpp_function(
      [func](nb::args args, nb::kwargs kwargs) { return run_sync(func, args, kwargs); });
  return wrap_like(impl, func, false);
}

// parallel_gather(*awaitables): results in argument order; the first failure is
// raised and the others are cancelled.
rt::coro::Task<nb::object> parallel_gather(nb::args awaitables) {
  std::vector<nb::object> items;
  items.reserve(nb::len(awaitables));
  for (nb::handle a : awaitables) items.push_back(nb::borrow(a));
  co_return co_await rt::coro::gather(std::move(items));
}

}  // namespace

void init_concurrency() {
  nb::module_ m = rt::py::define_module(kModule, "Concurrency helpers.");
  // The result type of the wrapped callables.
  m.attr("_R") = rt::py::lookup("typing.TypeVar")("_R");
  m.def("asyncify", &asyncify, nb::arg("func"),
        nb::sig("def asyncify(func: Callable[..., _R]) -> Callable[..., Awaitable[_R]]"),
        "Wraps a blocking callable: awaiting a call runs it on a worker thread.");
  m.def("syncify", &syncify, nb::arg("func"),
        nb::sig("def syncify(func: Callable[..., Awaitable[_R]]) -> Callable[..., _R]"),
        "Wraps a coroutine function: a call blocks until it completes, also inside a loop.");
  rt::coro::def_async(m, "parallel_gather", &parallel_gather,
        nb::arg("awaitables"),
        nb::sig("def parallel_gather(*awaitables: Awaitable[Any]) -> list[Any]"),
        "Awaits the awaitables concurrently; results in order. The first failure is raised "
        "and the others are cancelled.");
  rt::py::set_all(m, {"asyncify", "parallel_gather", "syncify"});
}

}  // namespace core::utils
