// ravu_inference.lm_invoker.operations.batch_operations.batch_operations: the base of the
// `batch` namespace and the one provider-independent batch run: create a job, poll its
// status at a fixed interval, collect its results.
#include <algorithm>
#include <optional>
#include <string>

#include "inference/attempts.h"
#include "inference/client_management/support.h"
#include "inference/lm_invoker/operations/operations.h"
#include "rt/coro/loop.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::raise_instance;
using client_management::truthy;
using rt::coro::Task;

constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.batch_operations.batch_operations";
// Seconds between two status requests, used as the default of `invoke` and published as a module
// attribute.
constexpr double kDefaultInterval = 2.0;

// Python objects the run needs, looked up together on the first call of `names()` and kept from
// then on. CancelledError is held separately because it does not derive from Exception and needs
// its own match.
struct Names {
  rt::py::Immortal retry = rt::py::lookup("ravu_core.retry.retry");
  rt::py::Immortal status = rt::py::lookup("ravu_inference.schema.enums.BatchStatus");
  rt::py::Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
};
const Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] { return Names{}; }};
  return *n;
}

// What one run knows of its provider job.
struct Job {
  // The record is owned by the entry point and passed down by reference, so the handlers in `run`
  // and `invoke` can still read the id after `poll` has thrown.
  nb::object id;         // set once the job is created
  bool settled = false;  // finished or ended at the provider: nothing left to cancel
};

nb::object class_name_of_invoker(nb::handle self) { return class_name_of(self.attr("_invoker")); }

nb::dict batch_debug_info(nb::handle batch_id) {
  nb::dict info;
  info["batch_id"] = batch_id;
  return info;
}

// Never returns, so the callers need no code after it. The id goes into the error's debug info,
// where `invoke` finds it and does not add it again.
[[noreturn]] void loop_error(nb::handle self, nb::handle batch_id, nb::object message) {
  exceptions::raise_error(exceptions::Kind::InvokerRuntime,
                          nb::cast<std::string>(class_name_of_invoker(self)),
                          nb::cast<std::string>(message), batch_debug_info(batch_id));
}

// One provider request, retried on its own under the invoker's retry configuration.
Task<nb::object> request(nb::object self, const char* operation, nb::tuple args) {
  // The operation is looked up by name on `self`, so the provider subclass's own method is the one
  // that runs.
  auto call = attempts::retry(nb::borrow(names().retry.get()), self.attr(operation), std::move(args),
                              self.attr("_invoker").attr("retry_config"));
  co_return co_await std::move(call);
}

// The deadline is computed and compared on this one clock, the event loop's, so its values mean
// nothing next to wall-clock time.
double loop_time() { return nb::cast<double>(rt::coro::running_loop().attr("time")()); }

// create, then status every `interval` seconds until the job finishes, then retrieve.
// `deadline` (loop time) bounds the run between requests; each request keeps the
// invoker's own per-call limit.
Task<nb::object> poll(nb::object self, nb::object requests, nb::object config, double interval,
                      nb::object max_iterations, std::optional<double> deadline, nb::object timeout,
                      Job& job) {
  const Names& n = names();
  // From this assignment on, a failure leaves a job behind at the provider, and `run` uses the id
  // to cancel it.
  job.id = co_await request(self, "create", nb::make_tuple(requests, config));
  for (long iteration = 1;; ++iteration) {
    if (!max_iterations.is_none()) {
      // The limit is tested before the request. With a maximum of 3, passes 1 to 3 each ask for
      // the status and pass 4 raises; with 0 the job is created and the run fails before any
      // status request. The comparison is Python's, so a value that cannot be compared with an int
      // gives -1 and its own exception.
      int over = PyObject_RichCompareBool(nb::int_(iteration).ptr(), max_iterations.ptr(), Py_GT);
      if (over < 0) throw nb::python_error();
      if (over)
        loop_error(self, job.id,
                   nb::str("Batch {!r} reached the maximum number of iterations: {}.")
                       .attr("format")(job.id, max_iterations));
    }
    // Reached on each pass before the status request, so a job that has used up its time is not
    // asked about again.
    if (deadline && loop_time() >= *deadline) {
      std::string message = "Batch " + rt::py::repr(job.id) + " did not finish within " +
                            rt::py::str(timeout) + " seconds.";
      // Python's built-in TimeoutError, which `invoke` hands to the caller without resolving it
      // into an invoker error.
      PyErr_SetString(PyExc_TimeoutError, message.c_str());
      throw nb::python_error();
    }
    nb::object status = co_await request(self, "status", nb::make_tuple(job.id));
    if (status.equal(n.status.attr("FINISHED"))) break;
    // IN_PROGRESS is the one status that keeps the loop going. Anything else that is not FINISHED,
    // a job being cancelled included, ends the run with an error.
    if (!status.equal(n.status.attr("IN_PROGRESS"))) {
      // Left as it is: an ended job needs no cancel, and one in a state this release
      // does not know (UNKNOWN) may be healthy and is paid for.
      job.settled = true;
      loop_error(self, job.id,
                 nb::str("Batch {!r} ended with status: {!r}").attr("format")(job.id, status));
    }
    double pause = interval;
    // The last sleep is cut to the time left: with an interval of 2 and 0.5 seconds remaining it
    // sleeps 0.5, and the check at the top of the next pass then ends the run. The lower bound of
    // 0 covers a deadline that passed during the status request.
    if (deadline) pause = std::max(0.0, std::min(pause, *deadline - loop_time()));
    co_await rt::coro::sleep(pause);
  }
  // Set before the results are fetched, so that a failing `retrieve` does not make `run` cancel a
  // job that has already finished.
  job.settled = true;
  co_return co_await request(self, "retrieve", nb::make_tuple(job.id));
}

// Cancels a job that may still run, once, without raising: the run's own failure is what
// the caller must see.
Task<void> cancel_quietly(nb::object self, nb::object batch_id) {
  // The call goes straight to `cancel` rather than through `request`, so it is not retried here. A
  // failure is kept and logged as a warning after the handler.
  nb::object failure;
  try {
    co_await rt::coro::await_py(self.attr("cancel")(batch_id));
  } catch (nb::python_error& e) {
    // Exceptions outside Exception, such as a new cancellation of the task, still propagate and
    // then replace the run's own failure.
    if (!e.matches(PyExc_Exception)) throw;
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid())
    self.attr("_invoker")
        .attr("_logger")
        .attr("warning")(
            nb::str("Failed to cancel batch {!r}: {}").attr("format")(batch_id, failure));
}

// Asks the namespace's `supported_methods` whether "cancel" is among them. The C call answers -1
// on an error, which must be thrown and not read as a yes.
bool offers_cancel(nb::handle self) {
  int r = PySequence_Contains(self.attr("supported_methods").ptr(), nb::str("cancel").ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The run, with a job that fails after its creation (the task's cancellation included)
// cancelled when it may still run and the provider can cancel it.
Task<nb::object> run(nb::object self, nb::object requests, nb::object config, double interval,
                     nb::object max_iterations, nb::object timeout, Job& job) {
  std::optional<double> deadline;
  // Counted from before the job is created, so the time spent in `create` uses up the timeout too.
  // A timeout of 30 at loop time 100 sets the deadline to 130.
  if (!timeout.is_none()) deadline = loop_time() + nb::cast<double>(nb::float_(timeout));
  nb::object failure;
  try {
    co_return co_await poll(self, requests, config, interval, max_iterations, deadline, timeout,
                            job);
  } catch (nb::python_error& e) {
    // Both matches are needed because a task cancellation is no Exception. Other such exceptions,
    // KeyboardInterrupt for example, leave at once without an attempt to cancel the job.
    if (!e.matches(*names().cancelled) && !e.matches(PyExc_Exception)) throw;
    // Kept outside the handler because C++ does not allow `co_await` inside a catch block, and the
    // cancel below has to be awaited.
    failure = rt::py::error_value(e);
  }
  // Without an id there is nothing to cancel, and a settled job has already ended. The support
  // check comes last, so it is made only for a job that may still run.
  if (job.id.is_valid() && !job.settled && offers_cancel(self))
    co_await cancel_quietly(self, job.id);
  raise_instance(failure);
}

// The test is negated so that NaN is refused as well, since every comparison with NaN is false.
// Zero passes and means polling without a pause.
double checked_interval(nb::handle value) {
  double seconds = nb::cast<double>(nb::float_(value));
  if (!(seconds >= 0))
    rt::py::raise_value_error("`status_check_interval` must be a non-negative number of seconds.");
  return seconds;
}

// None means no limit. Unlike the interval, zero is refused, and the negated test also catches
// NaN.
void check_timeout(nb::handle value) {
  if (value.is_none()) return;
  double seconds = nb::cast<double>(nb::float_(value));
  if (!(seconds > 0))
    rt::py::raise_value_error("`timeout` must be a positive number of seconds or None.");
}

// Validates its arguments before the try block, so a bad interval or timeout raises a plain
// ValueError that is neither resolved nor logged. Later failures are turned into the invoker's own
// error, given the batch id, logged and raised with the original chained.
Task<nb::object> invoke(nb::object self, nb::object requests, nb::object hyperparameters,
                        nb::object status_check_interval, nb::object max_iterations,
                        nb::object timeout) {
  double interval = checked_interval(status_check_interval);
  check_timeout(timeout);
  Job job;
  nb::object failure;
  try {
    co_return co_await run(self, requests, hyperparameters, interval, max_iterations, timeout, job);
  } catch (nb::python_error& e) {
    // A cancelled task leaves here untouched; `run` has by then already tried to cancel the job.
    if (!e.matches(PyExc_Exception)) throw;
    failure = rt::py::error_value(e);
  }
  // Covers any TimeoutError that reaches this point, one raised by a provider request as well as
  // the one from `poll`. It skips both the error extractor and the error log.
  if (PyErr_GivenExceptionMatches(failure.ptr(), PyExc_TimeoutError)) raise_instance(failure);
  nb::object invoker = self.attr("_invoker");
  nb::object resolved =
      invoker.attr("_error_extractor")
          .attr("resolve")(failure, nb::arg("class_name") = class_name_of(invoker));
  // The id is added only where the debug info exists and does not yet hold one, so an entry made
  // by `loop_error` is kept.
  if (job.id.is_valid() && exceptions::is_invoker_error(resolved)) {
    nb::object info = nb::getattr(resolved, "debug_info", nb::none());
    if (!info.is_none() && PyMapping_HasKeyString(info.ptr(), "batch_id") == 0)
      info["batch_id"] = job.id;
  }
  invoker.attr("_logger").attr("error")(
      nb::str("LM batch invocation failed:\n{}").attr("format")(resolved.attr("verbose")()));
  // An error that resolves to itself is raised as it is, not as its own cause.
  raise_chained(resolved, failure);
}

// The same run as `invoke`, but failures come out as they were raised: no resolving, no error log
// and no batch id added.
Task<nb::object> invoke_loop(nb::object self, nb::object requests, nb::object config,
                             nb::object status_check_interval, nb::object max_iterations,
                             nb::object timeout) {
  double interval = checked_interval(status_check_interval);
  check_timeout(timeout);
  Job job;
  co_return co_await run(self, requests, config, interval, max_iterations, timeout, job);
}

// Translates a provider state through the given table and never fails on an unfamiliar one: it
// warns and returns UNKNOWN. `poll` treats UNKNOWN as the end of the run, so a new provider state
// that means "still running" must be added to the provider's table.
nb::object map_batch_status(nb::handle self, nb::object processing_status,
                            nb::object batch_status_map) {
  PyObject* value = PyObject_GetItem(batch_status_map.ptr(), processing_status.ptr());
  if (value) {
    nb::object found = nb::steal(value);
    // An entry whose value is None counts as no entry and falls through to the warning.
    if (!found.is_none()) return found;
  } else if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
    // A state the table has no entry for, None or one that no table could hold (a list).
    PyErr_Clear();
  } else {
    // Any other lookup failure is a real error and is passed on with the Python exception still
    // set.
    throw nb::python_error();
  }
  self.attr("_invoker")
      .attr("_logger")
      .attr("warning")(
          nb::str("Found unknown processing status: {!r}. Assigning 'BatchStatus.UNKNOWN'.")
              .attr("format")(processing_status));
  return names().status.attr("UNKNOWN");
}

}  // namespace

// Registers the module and the base class that the provider namespaces derive from.
void init_batch_operations() {
  nb::module_ m = rt::py::define_module(kModule, "The base of the batch operations namespace.");
  m.attr("DEFAULT_STATUS_CHECK_INTERVAL") = kDefaultInterval;

  rt::py::ClassBuilder b("BatchOperations", kModule);
  b.doc(
      "Batch jobs at the invoker's provider: `invoke` submits a mapping of requests as one "
      "job, polls it until it has finished and collects one output per request; create, "
      "status, retrieve, list and cancel refuse until a provider's subclass implements "
      "them.");
  begin_namespace(b);
  // `timeout` stands after the keyword-only marker, so it cannot be passed by position, while the
  // interval and the iteration limit can.
  b.method("invoke", rt::coro::async_fn(b.qualname("invoke"), &invoke), nb::arg("self"),
           nb::arg("requests"), nb::arg("hyperparameters").none() = nb::none(),
           nb::arg("status_check_interval") = kDefaultInterval,
           nb::arg("max_iterations").none() = nb::none(), nb::kw_only(),
           nb::arg("timeout").none() = nb::none(),
           "Runs the requests as one batch job and returns the outputs by request id. Each "
           "provider request is retried on its own; `timeout` (seconds, none by default) "
           "bounds the whole run. A job that fails after its creation is cancelled when the "
           "provider can cancel it.");
  mark_async(b, "invoke");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke_loop), nb::arg("self"),
           nb::arg("requests"), nb::arg("config").none(), nb::arg("status_check_interval"),
           nb::arg("max_iterations").none(), nb::kw_only(), nb::arg("timeout").none() = nb::none(),
           "The create, poll and retrieve loop.");
  mark_async(b, "_invoke");
  // These names are the ones the run calls through `self`, so a subclass plugs into the shared
  // loop by defining them under the same names.
  add_refusal(b, "create", "batch.create", {"self", "requests", "hyperparameters="});
  add_refusal(b, "status", "batch.status", {"self", "batch_id"});
  add_refusal(b, "retrieve", "batch.retrieve", {"self", "batch_id", "**kwargs"});
  add_refusal(b, "list", "batch.list", {"self"});
  add_refusal(b, "cancel", "batch.cancel", {"self", "batch_id"});
  // Exposed as a Python method because the provider code calls it by name on the namespace,
  // passing its own table.
  b.method("_map_batch_status", &map_batch_status, nb::arg("self"), nb::arg("processing_status").none(),
           nb::arg("batch_status_map"),
           "The BatchStatus of a provider status; UNKNOWN, with a warning, when the table "
           "has none.");
  operation_types(b, Family::Batch);
  m.attr("BatchOperations") = b.build();
  rt::py::set_all(m, {"BatchOperations", "DEFAULT_STATUS_CHECK_INTERVAL"});
}

}  // namespace inference::lm_invoker::operations
