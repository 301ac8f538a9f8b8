// The job operations the OpenAI and Anthropic batch namespaces share: the state of one
// job, the jobs of the first page, and cancelling a job.
#include "inference/lm_invoker/operations/operations.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/json/document.h"
#include "rt/json/dumps.h"

namespace inference::lm_invoker::operations {

using rt::coro::await_py;
using rt::coro::Task;

namespace {

// The member `name` of a job record or page, which its type requires: absent is the
// provider's named fault (null is read as it came).
nb::object required(nb::handle record, const char* name, std::string_view path) {
  // Ellipsis as the default tells an absent member from one that is None: only absence raises
  // here, and a None is left for the caller's type check.
  nb::object value = nb::getattr(record, name, nb::ellipsis());
  if (value.is(nb::ellipsis())) providers::raise_missing_member(record, path);
  return value;
}

}  // namespace

// Checks the record first, then its status member, and leaves the translation to the namespace's
// own `_map_batch_status` with the provider's table. `path` only serves error messages: with the
// status field "status", a path of "data" names the fault "data.status" and an empty path names it
// "status".
nb::object BatchJobs::mapped(nb::handle ns, nb::handle record, std::string_view path) const {
  providers::checked(record, providers::JsonType::Object, path, true);
  std::string at = path.empty() ? std::string(status_field) : std::string(path) + "." + status_field;
  nb::object status = providers::checked(required(record, status_field, at), providers::JsonType::Text, at);
  return get(ns, "_map_batch_status")(status, status_map->get());
}

// Fetches the job anew and maps its state. `jobs` is held by reference and read again after the
// task has been suspended, so it must outlive the task; a constant at namespace level does.
Task<nb::object> batch_job_status(nb::object self, nb::object batch_id, const BatchJobs& jobs) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await job_reply(self, get(jobs.resource(client), "retrieve")(batch_id));
  };
  nb::object record = co_await with_client(invoker_of(self), call);
  nb::object status = jobs.mapped(self, record, "");
  log_info(self, nb::str("Batch job {!r} status: {!r}").attr("format")(batch_id, nb::str(status)));
  co_return status;
}

// Asks for the list once and turns each record into a plain dict, so no further page is requested
// here.
Task<nb::object> list_batch_jobs(nb::object self, const BatchJobs& jobs) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await job_reply(self, get(jobs.resource(client), "list")());
  };
  nb::object page = co_await with_client(invoker_of(self), call);
  nb::object data = providers::checked(required(page, "data", "data"), providers::JsonType::Array, "data", true);
  log_info(self, fmt("Found {} batch jobs.", nb::int_(nb::len(data))));
  nb::list rows;
  for (nb::handle record : data) {
    nb::dict row;
    // One record with a missing or wrongly typed id or status fails the whole listing; no partial
    // list is returned.
    row["id"] = providers::checked(required(record, "id", "data.id"), providers::JsonType::Text, "data.id", true);
    row["status"] = nb::str(jobs.mapped(self, record, "data"));
    rows.append(row);
  }
  co_return rows;
}

void refuse_result_line(nb::handle batch_id, size_t number, const rt::json::Document& line) {
  nb::object value = rt::json::to_python(line);
  const char* kind = value.is_none()                ? "null"
                     : PyBool_Check(value.ptr())    ? "a boolean"
                     : PyUnicode_Check(value.ptr()) ? "a text"
                     : PyList_Check(value.ptr())    ? "a list"
                                                    : "a number";
  std::string what = "Line " + std::to_string(number) + " of the results of batch job " + rt::py::repr(batch_id) +
                     " is " + kind + ", where an object belongs";
  rt::py::raise_instance(exceptions::providers::foreign_reply(what, rt::json::dumps(value)));
}

// Awaits a provider call and converts just one failure: a JSONDecodeError becomes the error built
// by `own_failure`, chained to the decode error. Every other exception passes through unchanged.
Task<nb::object> job_reply(nb::handle ns, nb::object reply) {
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  nb::object error;
  try {
    co_return co_await await_py(std::move(reply));
  } catch (nb::python_error& e) {
    if (!e.matches(decode_error.get())) throw;
    error = rt::py::error_value(e);
  }
  raise_chained(exceptions::providers::own_failure(error, class_name_of(ns)), error);
}

// Sends the request and drops the reply, so a normal return means that the provider answered, not
// that the job has stopped. Its state has to be asked for separately.
Task<nb::object> cancel_batch_job(nb::object self, nb::object batch_id, const BatchJobs& jobs) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await job_reply(self, get(jobs.resource(client), "cancel")(batch_id));
  };
  co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Cancelled batch job with ID: {!r}.", batch_id));
  co_return nb::none();
}

}  // namespace inference::lm_invoker::operations
