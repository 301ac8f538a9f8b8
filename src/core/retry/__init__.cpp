// ravu_core.retry: running an operation under a retry policy.
#include <algorithm>
#include <cmath>
#include <cstdio>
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
  bool jitter = true;
  nb::list translators;
};

Policy read_policy(nb::handle config) {
  static rt::py::Immortal config_class = rt::py::lookup("ravu_core.retry.config.RetryConfig");
  nb::object c = config.is_none() ? config_class()
                                  : nb::object(config_class.attr("model_validate")(config));
  Policy p;
  p.max_retries = nb::cast<long>(c.attr("max_retries"));
  nb::object timeout = c.attr("timeout");
  p.timeout = timeout.is_none() ? 0.0 : nb::cast<double>(timeout);
  p.base_delay = nb::cast<double>(c.attr("base_delay"));
  p.max_delay = nb::cast<double>(c.attr("max_delay"));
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

[[noreturn]] void raise_instance(nb::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

// Each attempt runs under the time limit (asyncio.wait_for, which raises TimeoutError);
// every other failure passes through the translators in order. The time-out itself,
// cancellation and non-Exception errors (KeyboardInterrupt, SystemExit) reach the
// caller untouched: callers rely on the standard TimeoutError.
Task<nb::object> run_retry(nb::object func, nb::args args, nb::object retry_config) {
  static rt::py::Immortal wait_for = rt::py::lookup("asyncio.wait_for");
  static rt::py::Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
  static rt::py::Logger logger = rt::py::Logger::named("ravu_core.retry");
  Policy policy = read_policy(retry_config);
  for (long attempt = 0;; ++attempt) {
    nb::object error;
    bool timed_out = false;
    try {
      nb::object awaitable = func(*args);
      if (policy.timeout > 0) awaitable = wait_for(awaitable, policy.timeout);
      co_return co_await rt::coro::await_py(awaitable);
    } catch (nb::python_error& e) {
      if (e.matches(*cancelled) || !e.matches(PyExc_Exception)) throw;
      error = nb::borrow(e.value());
      // The attempt's own limit: wait_for raises TimeoutError from the cancellation.
      PyObject* cause = PyException_GetCause(error.ptr());
      timed_out = policy.timeout > 0 && e.matches(PyExc_TimeoutError) && cause &&
                  PyErr_GivenExceptionMatches(cause, cancelled.ptr());
      Py_XDECREF(cause);
    }
    for (nb::handle translate : timed_out ? nb::list() : policy.translators) {
      error = translate(error);
      if (!PyExceptionInstance_Check(error.ptr()))
        rt::py::raise_type_error("An error translator must return an exception, got " +
                                 rt::py::repr(error) + ".");
    }
    if (attempt >= policy.max_retries) raise_instance(error);
    double delay = backoff(policy, attempt);
    if (logger.enabled(rt::py::Logger::WARNING))
      logger.warning("Attempt " + std::to_string(attempt + 1) + " of " +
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
  m.def("retry", rt::coro::async_fn("retry", &run_retry), nb::arg("func"), nb::arg("args"),
        nb::kw_only(), nb::arg("retry_config") = nb::none(),
        "Awaits `func(*args)` under `retry_config` (a RetryConfig or a mapping): a time "
        "limit per attempt, retries with backoff, failures passed through the translators.");
  rt::py::set_all(m, {"RetryConfig", "retry"});
}

}  // namespace core
