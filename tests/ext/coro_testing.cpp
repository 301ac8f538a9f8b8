// C++ coroutines exposed to the coroutine bridge tests.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "rt/coro/consume.h"
#include "rt/coro/gather.h"
#include "rt/coro/lock.h"
#include "rt/coro/loop.h"
#include "rt/coro/signal.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/gc.h"

namespace nb = nanobind;
using rt::coro::await_py;
using rt::coro::Task;

namespace {

// Frames alive in C++ coroutines; cancellation must bring it back to 0.
int live = 0;
struct Live {
  Live() { ++live; }
  ~Live() { --live; }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
};

std::atomic<bool> released{false};

Task<long> chain(long depth, std::string mode) {
  if (depth == 0) {
    if (mode == "sleep") co_await rt::coro::sleep(0);
    if (mode == "raise") throw std::runtime_error("bottom of the chain");
    co_return 0;
  }
  Live alive;
  co_return 1 + co_await chain(depth - 1, mode);
}

// Holds `held` in its own frame while it awaits `awaitable`.
Task<nb::object> hold_while([[maybe_unused]] nb::object held, nb::object awaitable) {
  co_return co_await await_py(std::move(awaitable));
}

// A signal the tests settle by hand, as the transport settles its waits.
class Gate final : public rt::coro::Settler {
 public:
  void arm(nb::handle waiter) override { waiter_ = nb::borrow(waiter); }
  void disarm(bool stop) noexcept override {
    waiter_.reset();
    log_.push_back(stop ? "stop" : "forget");
  }
  // Settles the wait with `value` (`error`: the exception instance raised there);
  // `from_loop` as the transport says it from a loop callback.
  void open(nb::handle value, bool error, bool from_loop) {
    nb::object waiter = std::move(waiter_);
    if (!waiter.is_valid()) throw std::runtime_error("nothing waits on this gate");
    rt::coro::settle(waiter, value, error, from_loop);
  }
  bool waited() const { return waiter_.is_valid() && rt::coro::waiting(waiter_); }
  const std::vector<std::string>& log() const { return log_; }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(waiter_.ptr());
    return 0;
  }
  void clear() { waiter_.reset(); }

 private:
  nb::object waiter_;
  std::vector<std::string> log_;
};

// Takes `count` values from `gate`; each goes to `handler` (none: nothing is called),
// whose result is awaited when it is awaitable. The values.
Task<nb::object> take_from(nb::object gate, long count, nb::object handler) {
  Live alive;
  Gate& g = nb::cast<Gate&>(gate);
  nb::list values;
  for (long i = 0; i < count; ++i) {
    nb::object value = co_await rt::coro::await_signal(g);
    values.append(value);
    if (handler.is_none()) continue;
    nb::object r = handler(value);
    if (nb::hasattr(r, "__await__")) co_await await_py(std::move(r));
  }
  co_return values;
}

// The values of `gate` as a stream, None ending it; every call is written in `log`.
struct GateItems {
  Gate& gate;
  nb::list log;
  bool async_close;
  Task<std::optional<nb::object>> next() {
    nb::object value = co_await rt::coro::await_signal(gate);
    if (value.is_none()) co_return std::nullopt;
    co_return value;
  }
  Task<void> close() {
    log.append("close");
    if (async_close) co_await rt::coro::sleep(0);
  }
};

// Reads `gate` with rt::coro::consume: each value goes to `handler`, whose result is
// awaited when it is awaitable (`in_task`: from a Task of the step; else the step is a
// plain function). Marks, values stepped and the close are appended to `log`.
Task<void> consume_from(nb::object gate, nb::object handler, nb::list log, bool in_task, bool async_close) {
  Live alive;
  GateItems items{nb::cast<Gate&>(gate), log, async_close};
  auto mark = [&log] { log.append("mark"); };
  auto awaiting = [&](nb::object value) -> Task<void> {
    nb::object r = handler(value);
    log.append(value);
    if (nb::hasattr(r, "__await__")) co_await await_py(std::move(r));
  };
  auto plain = [&](nb::object value) {
    handler(value);
    log.append(value);
  };
  if (in_task)
    co_await rt::coro::consume(items, mark, awaiting);
  else
    co_await rt::coro::consume(items, mark, plain);
}

}  // namespace

void init_coro_testing(nb::module_& m) {
  using rt::coro::def_async;
  m.def("live_count", [] { return live; });

  def_async(m, "answer", []() -> Task<long> { co_return 42; });
  def_async(m, "nothing", []() -> Task<void> { co_return; });
  def_async(m, "sleep_then", [](double seconds, nb::object value) -> Task<> {
    Live alive;
    co_await rt::coro::sleep(seconds);
    co_return value;
  });
  def_async(m, "await_obj", [](nb::object awaitable) -> Task<> {
    Live alive;
    co_return co_await await_py(std::move(awaitable));
  });
  // `held` reaches an inner C++ frame.
  def_async(m, "hold", [](nb::object held, nb::object awaitable) {
    return hold_while(std::move(held), std::move(awaitable));
  });
  def_async(m, "hold_inner", [](nb::object held, nb::object awaitable) -> Task<> {
    co_return co_await hold_while(std::move(held), std::move(awaitable));
  });
  def_async(m, "await_twice", [](nb::object first, nb::object second) -> Task<> {
    nb::object a = co_await await_py(first);
    nb::object b = co_await await_py(second);
    co_return nb::make_tuple(a, b);
  });
  def_async(m, "catch_error", [](nb::object awaitable) -> Task<> {
    try {
      co_await await_py(awaitable);
    } catch (nb::python_error& e) {
      co_return nb::borrow(e.value());
    }
    co_return nb::none();
  });
  def_async(m, "raise_cpp", [](std::string message) -> Task<> {
    co_await rt::coro::sleep(0);
    throw std::runtime_error(message);
  });
  def_async(m, "raise_from", [](nb::object type, std::string message, nb::object cause) -> Task<> {
    co_await rt::coro::sleep(0);
    rt::py::raise_from(type, message, cause);
  });
  // Each level awaits the next through its Python function and coroutine object.
  def_async(m, "nest", [](long depth) -> Task<long> {
    if (depth == 0) {
      co_await rt::coro::sleep(0);
      co_return 0;
    }
    nb::object next = rt::py::lookup("_rt_testing.nest")(depth - 1);
    co_return 1 + nb::cast<long>(co_await await_py(next));
  });
  def_async(m, "chain", [](long depth, std::string mode) { return chain(depth, std::move(mode)); });
  def_async(m, "contextvar_roundtrip", [](nb::object var, nb::object value) -> Task<> {
    var.attr("set")(value);
    co_await rt::coro::sleep(0);
    co_await await_py(rt::py::import("asyncio").attr("sleep")(0));
    co_return var.attr("get")();
  });

  // Waits (at most 30 s) on a worker thread for release_blocking(); returns whether it
  // was released and the worker's thread id, read with the GIL taken back.
  def_async(m, "blocking_wait", []() -> Task<> {
    released = false;
    co_return co_await rt::coro::run_blocking([] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!released && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      nb::gil_scoped_acquire gil;
      return nb::object(nb::make_tuple(
          released.load(), rt::py::import("threading").attr("get_ident")()));
    });
  });
  m.def("release_blocking", [] { released = true; });
  def_async(m, "blocking_sum", [](std::vector<long> values) -> Task<long> {
    auto add = [values] {
      if (values.empty()) throw std::invalid_argument("nothing to add");
      long sum = 0;
      for (long v : values) sum += v;
      return sum;
    };
    co_return co_await rt::coro::run_blocking(std::move(add));
  });

  def_async(m, "gather_all", [](nb::list awaitables) -> Task<nb::list> {
    std::vector<nb::object> items;
    for (nb::handle a : awaitables) items.push_back(nb::borrow(a));
    co_return co_await rt::coro::gather(std::move(items));
  });
  def_async(m, "with_lock",
            [](nb::object lock, nb::list log, std::string name, double hold) -> Task<void> {
              Live alive;
              auto held = co_await rt::coro::acquire(lock);
              log.append(name + " in");
              co_await rt::coro::sleep(hold);
              log.append(name + " out");
            });

  // An async method declared with the class builder.
  rt::py::ClassBuilder counter("Counter", "_rt_testing");
  counter.attr("value", nb::int_(0));
  counter.method("bump", rt::coro::async_fn(counter.qualname("bump"),
                                            [](nb::object self, long by) -> Task<long> {
                                              co_await rt::coro::sleep(0);
                                              long now = nb::cast<long>(self.attr("value")) + by;
                                              self.attr("value") = now;
                                              co_return now;
                                            }));
  m.attr("Counter") = counter.build();

  nb::class_<Gate>(m, "Gate", nb::type_slots(rt::py::gc_slots<Gate>))
      .def(nb::init<>())
      .def("open", &Gate::open, nb::arg("value").none(), nb::arg("error") = false, nb::arg("from_loop") = true)
      .def_prop_ro("waited", &Gate::waited)
      .def_prop_ro("log", &Gate::log);
  def_async(m, "consume_from", consume_from, nb::arg("gate"), nb::arg("handler"), nb::arg("log"),
            nb::arg("in_task") = true,
            nb::arg("async_close") = false);
  def_async(m, "take_from", take_from, nb::arg("gate"), nb::arg("count"), nb::arg("handler").none() = nb::none());
}
