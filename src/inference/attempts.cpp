/*
 * Runs a provider call under a retry runner and lets chosen failures end the run at once. `retry`
 * puts `attempt` between the runner and the call; a final failure leaves it wrapped in a private
 * exception class that `run` recognises, unwraps, translates and raises. Other failures reach the
 * runner unchanged, and whatever the runner raises itself passes through `run` untouched.
 */
#include "inference/attempts.h"

#include <string>
#include <utility>

#include "rt/py/refusal.h"

namespace inference::attempts {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// Made on first use by calling `type(name, bases, namespace)`. The base is BaseException itself,
// so a handler for Exception does not catch the wrapper.
nb::handle final_failure() {
  static constinit rt::py::Once cls{[] {
    nb::dict ns;
    ns["__module__"] = "ravu_inference";
    ns["__doc__"] = "An attempt's failure that is not tried again; `args[0]` is the failure.";
    return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_FinalAttemptFailure", nb::make_tuple(nb::handle(PyExc_BaseException)), ns);
  }};
  return cls.get();
}

// One attempt: the call, its failure of the client's own limit wrapped.
Task<nb::object> attempt(nb::object func, nb::args args) {
  nb::object failure;
  try {
    nb::object pending = func(*args);
    co_return co_await await_py(std::move(pending));
  } catch (nb::python_error& e) {
    // Cancellation and KeyboardInterrupt are not Exceptions and pass unwrapped, as do failures
    // that may be tried again.
    if (!e.matches(PyExc_Exception) || !is_final(e.value())) throw;
    failure = rt::py::error_value(e);
  }
  raise_final(failure);
}

// One Python function serves every call, since the function to run comes in as its first argument.
nb::handle attempt_function() {
  static constinit rt::py::Once fn{[] {
    return nb::cpp_function(rt::coro::async_fn("ravu_inference._attempt", &attempt), nb::name("_attempt"));
  }};
  return fn.get();
}

// Gives None when there is no config, no such key or no such attribute.
nb::object translators_of(nb::handle retry_config) {
  if (retry_config.is_none()) return nb::none();
  if (rt::py::is_mapping(retry_config))
    return retry_config.attr("get")("error_translators");
  return nb::getattr(retry_config, "error_translators", nb::none());
}

}  // namespace

bool is_final(nb::handle error) { return rt::py::meets_own_limit(error); }

void raise_final(nb::handle error) {
  nb::object wrapped = nb::steal(PyObject_CallOneArg(final_failure().ptr(), error.ptr()));
  if (!wrapped.is_valid()) throw nb::python_error();
  rt::py::raise_instance(wrapped);
}

nb::object translate(nb::handle retry_config, nb::object error) {
  nb::object translators = translators_of(retry_config);
  if (translators.is_none()) return error;
  nb::object raw = error;
  // Each translator gets what the one before it gave; only the last result is checked to be an
  // exception.
  for (nb::handle translator : translators) error = translator(error);
  if (!PyExceptionInstance_Check(error.ptr()))
    rt::py::raise_type_error("The error translators must return an exception, got " + rt::py::repr(error) + ".");
  // An error handed back unchanged gets no cause, as it would become its own. A cause set by a
  // translator is kept.
  if (!error.is(raw)) {
    nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
    // PyException_SetCause takes over a reference, hence the inc_ref.
    if (!cause.is_valid()) PyException_SetCause(error.ptr(), raw.inc_ref().ptr());
  }
  return error;
}

// The call's own function goes in front of its arguments: (a, b) becomes (func, a, b), matching
// the parameters of `attempt`.
Task<nb::object> retry(nb::object runner, nb::object func, nb::tuple args, nb::object retry_config) {
  nb::list guarded;
  guarded.append(func);
  for (nb::handle a : args) guarded.append(a);
  return run(std::move(runner), nb::borrow(attempt_function()), nb::tuple(guarded), std::move(retry_config));
}

Task<nb::object> run(nb::object runner, nb::object attempt, nb::tuple args, nb::object retry_config) {
  nb::object failure;
  try {
    nb::list call_args;
    call_args.append(attempt);
    for (nb::handle a : args) call_args.append(a);
    nb::dict kwargs;
    // Passed on without being moved from, because `translate` needs the config again after a final
    // failure.
    kwargs["retry_config"] = retry_config;
    PyObject* started = PyObject_Call(runner.ptr(), nb::tuple(call_args).ptr(), kwargs.ptr());
    if (!started) throw nb::python_error();
    nb::object pending = nb::steal(started);
    co_return co_await await_py(std::move(pending));
  } catch (nb::python_error& e) {
    if (!e.matches(final_failure())) throw;
    failure = rt::py::error_value(e);
  }
  // The original failure is the wrapper's only argument, put there by `raise_final`.
  nb::object error = nb::tuple(failure.attr("args"))[0];
  rt::py::raise_instance(translate(retry_config, std::move(error)));
}

}  // namespace inference::attempts
