// ravu_core.retry: running an operation under a retry policy.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "core/modules.h"
#include "rt/coro/loop.h"
#include "rt/coro/task.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"

namespace core {
namespace {

using rt::coro::Task;

struct Policy {
  long max_retries = 0;
  double timeout = 0;  // 0: no limit
  double base_delay = 0;
  double max_delay = 0;
  bool max_delay_given = false;  // the caller's own cap, which bounds a provider's delay too
  bool jitter = true;
  nb::list translators;
};

Policy read_policy(nb::handle config) {
  static constinit rt::py::Once config_class{
      [] { return rt::py::lookup("ravu_core.retry.config.RetryConfig"); }};
  nb::object c = config.is_none() ? config_class()
                                  : nb::object(config_class.attr("model_validate")(config));
  Policy p;
  p.max_retries = nb::cast<long>(c.attr("max_retries"));
  nb::object timeout = c.attr("timeout");
  p.timeout = timeout.is_none() ? 0.0 : nb::cast<double>(timeout);
  p.base_delay = nb::cast<double>(c.attr("base_delay"));
  p.max_delay = nb::cast<double>(c.attr("max_delay"));
  int given = PySequence_Contains(nb::object(c.attr("model_fields_set")).ptr(), nb::str("max_delay").ptr());
  if (given < 0) throw nb::python_error();
  p.max_delay_given = given == 1;
  p.jitter = nb::cast<bool>(c.attr("jitter"));
  p.translators = nb::list(c.attr("error_translators"));
  return p;
}

// Exponential backoff capped at max_delay; with jitter, a uniform draw below it
// ("full jitter"), so that many clients retrying at once spread out.
double backoff(const Policy& p, long attempt) {
  double delay = std::min(p.max_delay, p.base_delay * std::pow(2.0, static_cast<double>(attempt)));
  if (!p.jitter || delay <= 0) return delay;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, delay)(rng);
}

std::string seconds(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// The wait a failure asks for before the next attempt: the "retry_after" seconds an error
// translator kept in the error's `debug_info` (the provider's own retry delay), or none.
std::optional<double> requested_delay(nb::handle error) {
  PyObject* info = PyObject_GetAttrString(error.ptr(), "debug_info");
  if (!info) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object debug = nb::steal(info);
  if (!PyDict_Check(debug.ptr())) return std::nullopt;
  PyObject* value = PyDict_GetItemString(debug.ptr(), "retry_after");
  if (!value || PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) return std::nullopt;
  double wait = PyFloat_AsDouble(value);  // an int too large for a double fails here
  if (wait == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!std::isfinite(wait) || wait < 0) return std::nullopt;
  return wait;
}

// The time-out of an attempt: the standard TimeoutError, naming the limit that ran out.
nb::object timeout_error(double limit) {
  std::string text = "The call did not finish within " + rt::py::repr(nb::float_(limit)) +
                     " seconds (retry_config.timeout).";
  nb::object timeout = nb::steal(PyObject_CallOneArg(PyExc_TimeoutError, nb::str(text.c_str()).ptr()));
  if (!timeout.is_valid()) throw nb::python_error();
  return timeout;
}

using rt::py::raise_instance;

// The time limit of one attempt, as `asyncio.timeout` applies it: a loop timer cancels
// the caller's own Task, and the cancellation it causes is told from any other by the
// Task's count of cancel requests. No Task, future or context of its own per attempt.
class Deadline {
 public:
  explicit Deadline(double seconds) {
    if (seconds <= 0) return;
    static constinit rt::py::Once current_task{
        [] { return rt::py::lookup("asyncio.current_task"); }};
    task_ = current_task();
    if (task_.is_none()) {
      PyErr_SetString(PyExc_RuntimeError, "retry's time limit needs to run inside an asyncio Task.");
      throw nb::python_error();
    }
    cancelling_ = nb::cast<long>(task_.attr("cancelling")());
    auto expired = expired_;
    nb::object task = task_;
    nb::object expire = nb::cpp_function([expired, task]() {
      *expired = true;
      task.attr("cancel")();
    });
    timer_ = rt::coro::running_loop().attr("call_later")(seconds, expire);
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Stops the timer, or withdraws the cancel request it made. True when the limit
  // expired and no other cancellation is pending: a CancelledError is then the limit's.
  bool disarm() noexcept {
    if (!timer_.is_valid()) return false;
    bool mine = false;
    try {
      nb::object timer = std::move(timer_);
      if (!*expired_)
        timer.attr("cancel")();
      else
        mine = nb::cast<long>(task_.attr("uncancel")()) <= cancelling_;
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("ending the time limit of a retry attempt");
    } catch (...) {
    }
    task_.reset();
    return mine;
  }

 private:
  nb::object task_, timer_;
  long cancelling_ = 0;
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
};

// Each attempt runs under the time limit (TimeoutError when it expires); every other
// failure passes through the translators in order, and the error they give keeps the
// failure as its cause. The time-out itself, cancellation and non-Exception errors
// (KeyboardInterrupt, SystemExit) reach the caller untranslated: callers rely on the
// standard TimeoutError. A translated error may ask for a wait ("retry_after" in its
// debug information, the provider's retry delay): the next attempt waits at least that
// long, within a `max_delay` the caller set; a wait that would end past the time limit,
// counted from the first attempt, is not begun, and the error is raised at once.
Task<nb::object> run_retry(nb::object func, nb::args args, nb::object retry_config) {
  static constinit rt::py::Once cancelled{[] { return rt::py::lookup("asyncio.CancelledError"); }};
  static constinit rt::py::OnceValue<rt::py::Logger> logger{
      [] { return rt::py::Logger::named("ravu_core.retry"); }};
  if (!PyCallable_Check(func.ptr()))
    rt::py::raise_type_error("retry() needs a callable, got " + rt::py::repr(func) + ".");
  Policy policy = read_policy(retry_config);
  nb::object clock = rt::coro::running_loop().attr("time");
  double started = nb::cast<double>(clock());
  for (long attempt = 0;; ++attempt) {
    nb::object error;
    bool timed_out = false;
    {
      Deadline deadline(policy.timeout);
      try {
        // Handed over to the suspension, where the cyclic GC sees it.
        co_return co_await rt::coro::await_py(func(*args));
      } catch (nb::python_error& e) {
        timed_out = deadline.disarm() && e.matches(*cancelled);
        if (!timed_out && (e.matches(*cancelled) || !e.matches(PyExc_Exception))) throw;
        error = rt::py::error_value(e);
      }
    }
    if (timed_out) {
      nb::object timeout = timeout_error(policy.timeout);
      PyException_SetCause(timeout.ptr(), error.release().ptr());
      error = std::move(timeout);
    }
    nb::object raw = error;
    for (nb::handle translate : timed_out ? nb::list() : policy.translators) {
      error = translate(error);
      if (!PyExceptionInstance_Check(error.ptr()))
        rt::py::raise_type_error("An error translator must return an exception, got " +
                                 rt::py::repr(error) + ".");
    }
    if (!error.is(raw)) {
      nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
      if (!cause.is_valid()) PyException_SetCause(error.ptr(), raw.inc_ref().ptr());
    }
    if (attempt >= policy.max_retries) raise_instance(error);
    double delay = backoff(policy, attempt);
    if (std::optional<double> asked = requested_delay(error)) {
      double wait = policy.max_delay_given ? std::min(*asked, policy.max_delay) : *asked;
      delay = std::max(delay, wait);
      if (policy.timeout > 0 && nb::cast<double>(clock()) - started + delay > policy.timeout)
        raise_instance(error);
    }
    if (logger->enabled(rt::py::Logger::WARNING))
      logger->warning("Attempt " + std::to_string(attempt + 1) + " of " +
                     std::to_string(policy.max_retries + 1) + " failed with " +
                     nb::cast<std::string>(nb::type_name(error.type())) + "; retrying in " +
                     seconds(delay) + " s.");
    co_await rt::coro::sleep(delay);
  }
}

}  // namespace

void init_retry() {
  nb::module_ m = rt::py::define_module("ravu_core.retry", "Retry policy and runner.", true);
  retry::init_config();
  rt::py::reexport(m, rt::py::import("ravu_core.retry.config"), {"RetryConfig"});
  // The result type of `retry`, which is its function's.
  m.attr("_T") = rt::py::lookup("typing.TypeVar")("_T");
  rt::coro::def_async(m, "retry", &run_retry, nb::arg("func"), nb::arg("args"),
        nb::kw_only(), nb::arg("retry_config") = nb::none(),
        nb::sig("def retry(func: Callable[..., Awaitable[_T]], *args: Any, "
                "retry_config: RetryConfig | Mapping[str, Any] | None = None) -> _T"),
        "Awaits `func(*args)` under `retry_config` (a RetryConfig or a mapping): a time "
        "limit per attempt, retries with backoff, failures passed through the translators.");
  rt::py::set_all(m, {"RetryConfig", "retry"});
}

}  // namespace core
