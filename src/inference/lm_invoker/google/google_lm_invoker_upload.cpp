// GoogleLMInvoker's automatic upload: the inline attachments of a conversation too large
// to send inline go to the Files API first, once for all attempts and turns of one
// `invoke`, and are deleted when it ends (part of
// ravu_inference.lm_invoker.google_lm_invoker).
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "inference/lm_invoker/google/google_lm_invoker.h"
#include "rt/coro/gather.h"
#include "rt/coro/lock.h"

namespace inference::lm_invoker::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// The uploads of the running `invoke`: {"uploads": {id(attachment): (attachment,
// uploaded)}, "created": [uploaded, ...]}; False while input tokens are counted; None
// outside both (each preparation then uploads what it needs).
rt::py::Immortal g_upload_scope;

// Moves large inline attachments to the Files API and ties the uploaded files to one call.
// invoke_public puts a fresh dict in the context variable and runs the base invoke inside it.
// While that runs, prepare_messages merges messages, get_upload_items picks the attachments, and
// auto_upload sends them through upload_single_attachment and writes the results into copies of
// the messages. The dict is the shared state: uploads are looked up and recorded there, and
// with_upload_scope deletes what it lists. init_upload_scope has to run first, since it creates
// the variable that the others read.
nb::object upload_scope() {
  PyObject* v = nullptr;
  if (PyContextVar_Get(g_upload_scope.ptr(), nullptr, &v) < 0) throw nb::python_error();
  return nb::steal(v);
}

// Runs `run` with the upload scope set to `scope`, then deletes the files the scope
// created, however `run` ended; a failed delete only logs a warning.
template <typename F>
Task<nb::object> with_upload_scope(nb::object self, nb::object scope, F run) {
  // A task started inside `run` gets a copy of the context, but the copy refers to the same dict,
  // so files recorded by a child task are still seen by the deletion below.
  PyObject* token = PyContextVar_Set(g_upload_scope.ptr(), scope.ptr());
  if (!token) throw nb::python_error();
  nb::object result;
  std::exception_ptr failure;
  // The exception is stored rather than handled in place because co_await is not allowed inside a
  // catch handler, and the deletions have to be awaited before it is rethrown.
  try {
    result = co_await run();
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed reset is cleared so that it does not replace the outcome of `run`.
  if (PyContextVar_Reset(g_upload_scope.ptr(), token) < 0) PyErr_Clear();
  Py_DECREF(token);
  // count_public passes False as the scope, which has no "created" list, so the deletion applies
  // to dict scopes only.
  if (PyDict_Check(scope.ptr())) {
    for (nb::handle uploaded : nb::list(nb::object(scope["created"]))) {
      std::string problem;
      try {
        nb::object deleting = get(self, "file").attr("delete")(uploaded);
        co_await await_py(std::move(deleting));
      } catch (nb::python_error& e) {
        // asyncio.CancelledError and KeyboardInterrupt do not derive from Exception, so they leave
        // this loop instead of becoming a log line.
        if (e.matches(PyExc_Exception)) problem = rt::py::str(e.value());
        else throw;
      }
      if (!problem.empty())
        get(self, "_logger").attr("warning")(text("Failed to delete the uploaded file " +
                                                  rt::py::repr(uploaded.attr("id")) + ": " + problem));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

// The default of None means that reading the variable when nothing was set gives None and not a
// null pointer, so upload_scope can steal the result without a null check.
void init_upload_scope() {
  g_upload_scope = rt::py::lookup("contextvars.ContextVar")("ravu_inference.google_upload_scope",
                                                             nb::arg("default") = nb::none());
}

// Gives (message index, content index, attachment) tuples, or an empty list when everything stays
// inline. The indices refer to exactly the list passed in, so auto_upload must receive the same
// one.
nb::list get_upload_items(nb::handle self, nb::handle messages) {
  static constinit rt::py::Once attachment{
      [] { return lookup("ravu_inference.schema.Attachment"); }};
  static constinit rt::py::Once get_size{[] { return lookup("ravu_inference.utils.get_size"); }};
  static constinit rt::py::Once mb{
      [] { return nb::object(lookup("ravu_inference.utils.SizeUnit").attr("MB")); }};
  nb::list items;
  if (!truthy(get(self, "auto_upload").attr("enabled"))) return items;
  nb::object scope = upload_scope();
  if (scope.ptr() == Py_False) return items;  // counting tokens: the contents go inline
  size_t mi = 0;
  for (nb::handle m : messages) {
    size_t ci = 0;
    for (nb::handle c : m.attr("contents")) {
      if (PyObject_IsInstance(c.ptr(), attachment.ptr()) == 1) {
        nb::object data = c.attr("data");
        if (!data.is_none() && truthy(data)) items.append(nb::make_tuple(mi, ci, c));
      }
      // Counts every content, not only attachments: a first message holding a text and then an
      // image gives (0, 1, image).
      ++ci;
    }
    ++mi;
  }
  // Without an attachment holding data there is nothing to upload, whatever the size: the
  // messages are measured (pickled) only when there is.
  if (!nb::len(items)) return items;
  double threshold = nb::cast<double>(lookup("ravu_inference.lm_invoker.google_lm_invoker.MAX_INLINE_ATTACHMENT_SIZE_MB"));
  double size = nb::cast<double>(get_size(messages, mb.get()));
  // The size is that of the whole conversation, and the choice is all or nothing: below the
  // threshold no attachment is uploaded, while at or above it each one found is.
  if (size < threshold) return nb::list();
  char line[256];
  std::snprintf(line, sizeof line,
                "Inputs size (%.2f MB) exceeds the threshold (%.2f MB) for inline attachments usage. "
                "Auto uploading attachments to Google's files API.",
                size, threshold);
  get(self, "_logger").attr("info")(line);
  return items;
}

Task<nb::object> upload_single_attachment(nb::object self, nb::object item, nb::object semaphore) {
  nb::object attachment = item[2];
  nb::object scope = upload_scope();
  // The object's address is what Python's id() returns in CPython, so a hit means the very same
  // attachment object, not an equal one.
  nb::object key = nb::int_(reinterpret_cast<uintptr_t>(attachment.ptr()));
  bool scoped = PyDict_Check(scope.ptr());
  if (scoped) {
    nb::object known = nb::object(scope["uploads"]).attr("get")(key);
    // A file uploaded by an earlier attempt or turn is reused here, before the semaphore is taken.
    if (!known.is_none()) co_return nb::make_tuple(item[0], item[1], known[1]);
  }
  // The guard is a local, so it lasts until the coroutine ends and covers both the upload and its
  // recording.
  auto held = co_await rt::coro::acquire(semaphore);
  nb::object uploading = get(self, "file").attr("upload")(attachment);
  nb::object uploaded = co_await await_py(std::move(uploading));
  if (scoped) {
    nb::object uploads = scope["uploads"], created = scope["created"];
    // Storing the attachment beside its upload keeps it alive, so its address cannot be reused by
    // another object while the key is in the dict.
    uploads[key] = nb::make_tuple(attachment, uploaded);
    created.attr("append")(uploaded);
  }
  co_return nb::make_tuple(item[0], item[1], uploaded);
}

Task<nb::object> invoke_public(nb::object self, nb::object messages, nb::object hyperparameters,
                               nb::object event_emitter, long max_calls, nb::object trace_attributes,
                               nb::object trace_config) {
  nb::dict scope;
  scope["uploads"] = nb::dict();
  scope["created"] = nb::list();
  // The lambda captures by reference; that holds because this coroutine awaits with_upload_scope,
  // which keeps its frame and the parameters alive.
  auto run = [&]() -> Task<nb::object> {
    nb::object base = rt::py::super(invoker_class(), self)
                          .attr("invoke")(messages, hyperparameters, event_emitter, max_calls,
                                          trace_attributes, trace_config);
    co_return co_await await_py(std::move(base));
  };
  co_return co_await with_upload_scope(self, scope, run);
}

Task<nb::object> count_public(nb::object self, nb::object messages) {
  auto run = [&]() -> Task<nb::object> {
    nb::object base = rt::py::super(invoker_class(), self).attr("count_input_tokens")(messages);
    co_return co_await await_py(std::move(base));
  };
  co_return co_await with_upload_scope(self, nb::bool_(false), run);
}

Task<nb::object> auto_upload(nb::object self, nb::object messages, nb::object items) {
  static constinit rt::py::Once message_cls{[] { return lookup("ravu_inference.schema.Message"); }};
  // All uploads are started together and the semaphore limits how many run: with max_concurrency 3
  // and ten attachments, seven wait at first.
  nb::object semaphore = lookup("asyncio.Semaphore")(get(self, "auto_upload").attr("max_concurrency"));
  std::vector<nb::object> uploads;
  nb::object upload_one = get(self, "_upload_single_attachment");
  for (nb::handle item : items) uploads.push_back(upload_one(item, semaphore));
  nb::list results = co_await rt::coro::gather(std::move(uploads));
  nb::list out;
  // New messages with new contents lists are built, so the replacements below do not alter the
  // messages passed in.
  for (nb::handle m : messages)
    out.append(message_cls(nb::arg("role") = m.attr("role"), nb::arg("contents") = nb::list(m.attr("contents")),
                           nb::arg("metadata") = m.attr("metadata")));
  // Each result replaces one content in place, so the other indices stay valid: (0, 1, uploaded)
  // sets contents[1] of the first message.
  for (nb::handle r : results) {
    nb::object contents = nb::object(out[nb::cast<size_t>(r[0])]).attr("contents");
    contents[r[1]] = r[2];
  }
  co_return out;
}

Task<nb::object> prepare_messages(nb::object self, nb::object messages) {
  // Merging comes first because it can change message positions, and the upload items hold
  // positions in the merged list.
  nb::object merged = get(self, "_merge_adjacent_tool_result_messages")(messages);
  nb::object items = get(self, "_get_upload_items")(merged);
  if (!truthy(items)) co_return merged;
  nb::object uploading = get(self, "_auto_upload")(merged, items);
  co_return co_await await_py(std::move(uploading));
}

}  // namespace inference::lm_invoker::google
