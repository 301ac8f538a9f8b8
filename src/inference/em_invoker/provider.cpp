/*
 * Supports embedding invokers from construction to teardown: it builds their Python classes,
 * checks and copies their options, sends requests and replaces clients. A request goes from
 * json_body through post_json, which awaits the client and hands back a parsed document that
 * reply_member and array_member then read. gather_bounded runs many such awaitables at once under
 * a limit. kept_client stores the options on the invoker, and release_kept_client depends on them
 * to rebuild the client after closing it, so kept_client has to run first. Failures leave as
 * Python exceptions, some built here and some passed on.
 */
#include "inference/em_invoker/provider.h"

#include <vector>

#include "inference/_providers/api_client.h"
#include "inference/_providers/reply_members.h"
#include "inference/_providers/reply_vectors.h"
#include "rt/http/client.h"

namespace inference::em_invoker::provider {

using rt::coro::await_py;
using rt::py::Immortal;

rt::py::ClassBuilder subclass(const char* name, const char* module, const char* doc) {
  rt::py::ClassBuilder b(name, module);
  b.doc(doc);
  b.base(base_invoker_class());
  // Python requires a class's metaclass to derive from the metaclasses of its bases, so it is read
  // off the base instead of being assumed to be `type`.
  b.metaclass(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(base_invoker_class().ptr()))));
  return b;
}

void init_base(nb::handle self, nb::handle model_id, nb::handle default_hyperparameters,
               nb::handle retry_config, nb::handle truncation_config, nb::handle vector_fuser,
               nb::handle client_config, nb::handle content_policy) {
  // The function is taken from the base class, not from `self`, so a subclass with its own
  // `__init__` is not entered again; `self` must then be passed explicitly.
  static constinit rt::py::Once init{
      [] { return nb::object(base_invoker_class().attr("__init__")); }};
  init(self, model_id, default_hyperparameters, retry_config, truncation_config, vector_fuser,
       client_config, content_policy);
}

void refuse_keys(nb::handle hyperparameters, std::initializer_list<const char*> keys) {
  if (hyperparameters.is_none()) return;
  for (const char* key : keys) {
    // The answer has three values: 1 for held, 0 for not held and -1 when the lookup itself
    // raised. The negative case must be tested first, since -1 would also count as true below.
    int held = PySequence_Contains(hyperparameters.ptr(), text(key).ptr());
    if (held < 0) throw nb::python_error();
    if (held)
      rt::py::raise_value_error("Hyperparameter " + rt::py::quoted(key) +
                                " is not allowed: it is set by the invoker.");
  }
}

// The copy lets callers add or remove entries without changing the mapping the user passed in.
nb::dict options_of(nb::handle model_kwargs) {
  nb::dict out;
  if (model_kwargs.is_none()) return out;
  if (!is_mapping(model_kwargs))
    rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                             rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
  out.update(model_kwargs);
  return out;
}

std::string type_name_of(nb::handle value) {
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  return nb::cast<std::string>(type.attr("__name__"));
}

// `args` must be a tuple, as PyObject_Call requires. A dict in `kwargs` is passed on as it is;
// another mapping is first copied into a new dict.
nb::object call(nb::handle f, nb::handle args, nb::handle kwargs) {
  nb::object named = nb::borrow(kwargs);
  if (!PyDict_Check(kwargs.ptr())) {  // PyObject_Call takes a dict only
    if (!is_mapping(kwargs))
      rt::py::raise_type_error("argument after ** must be a mapping, not " +
                               std::string(Py_TYPE(kwargs.ptr())->tp_name));
    named = nb::dict();
    // The borrowed dict is the same object as `named`, so the update fills the one passed to the
    // call below.
    nb::borrow<nb::dict>(named).update(kwargs);
  }
  PyObject* r = PyObject_Call(f.ptr(), args.ptr(), named.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object retry_timeout(nb::handle self) {
  return nb::getattr(self, interned("retry_config")).attr("timeout");
}

std::optional<rt::json::Element> reply_member(rt::json::Element e, std::string_view key) {
  return e.is_object() ? providers::any_member(e, key, key) : std::nullopt;
}

std::optional<simdjson::dom::array> array_member(rt::json::Element e, std::string_view key) {
  std::optional<rt::json::Element> m = reply_member(e, key);
  if (!m || !m->is_array()) return std::nullopt;
  // The unchecked read relies on the is_array test above; that test must stay ahead of it.
  return m->get_array().value_unsafe();
}

std::string json_body(nb::handle fields) { return providers::request_body(fields, nb::handle()); }

// Both branches check the status before parsing, so an error page raises a status error and not a
// JSON one. The arguments are taken by value because the coroutine outlives the caller's
// expression.
rt::coro::Task<std::shared_ptr<const rt::json::Document>> post_json(nb::object client,
                                                                    std::string path,
                                                                    std::string body) {
  if (nb::isinstance<rt::http::AsyncClient>(client)) {
    rt::http::AsyncClient& c = nb::cast<rt::http::AsyncClient&>(client);
    rt::http::Request r;
    r.method = "POST";
    r.url = std::move(path);
    r.body = std::move(body);
    r.content_type = "application/json";
    nb::object response = co_await await_py(c.send(std::move(r)));
    rt::http::Response::raise_for_status(response);
    co_return rt::json::parse(nb::cast<rt::http::Response&>(response).body());
  }
  nb::dict headers;
  headers["Content-Type"] = "application/json";
  // The body is already JSON text, so it goes out as raw bytes under `content`. Raw content gets
  // no JSON content type from an httpx client, hence the explicit header.
  nb::object posting = client.attr("post")(text(path), nb::arg("content") = nb::bytes(body.data(), body.size()),
                                           nb::arg("headers") = headers);
  nb::object response = co_await await_py(std::move(posting));
  response.attr("raise_for_status")();
  // `content` owns the bytes that the view below points into, so it has to stay alive until the
  // parse is done.
  nb::bytes content = nb::cast<nb::bytes>(response.attr("content"));
  co_return rt::json::parse(std::string_view(content.c_str(), content.size()));
}

bool closing(nb::handle error) { return PyErr_GivenExceptionMatches(error.ptr(), PyExc_GeneratorExit); }

// Keeps up to `limit` tasks pending and refills after each wait. With count 3 and limit 2, tasks 0
// and 1 start; if 1 ends first, its result goes to place 1 and task 2 starts beside 0. `limit`
// must be at least 1 when count is above 1, or no task could start. A count of 0 gives an empty
// list.
rt::coro::Task<nb::object> gather_bounded(size_t count, size_t limit,
                                          std::function<nb::object(size_t)> start) {
  // A single request is awaited directly, without a task or a wait, and its exception passes
  // straight to the caller.
  if (count == 1) {
    nb::list one;
    one.append(co_await await_py(start(0)));
    co_return one;
  }
  static constinit rt::py::Once ensure_future{
      [] { return rt::py::lookup("asyncio.ensure_future"); }};
  static constinit rt::py::Once wait{[] { return rt::py::lookup("asyncio.wait"); }};
  static constinit rt::py::Once first_completed{
      [] { return rt::py::lookup("asyncio.FIRST_COMPLETED"); }};
  static constinit rt::py::Once gather{[] { return rt::py::lookup("asyncio.gather"); }};
  nb::list results;
  // Each place is filled beforehand because tasks finish in any order and a result is stored by
  // index, not appended.
  for (size_t i = 0; i < count; ++i) results.append(nb::none());
  nb::dict index;  // task -> its place
  nb::set pending;
  size_t next = 0;
  nb::object failure;
  try {
    while (next < count || nb::len(pending)) {
      while (next < count && nb::len(pending) < limit) {
        nb::object task = ensure_future(start(next));
        index[task] = nb::int_(next++);
        pending.add(task);
      }
      // asyncio.wait returns a pair of finished and still pending tasks and does not raise the
      // tasks' own exceptions, so each finished task is inspected below. If this wait is itself
      // cancelled, the tasks keep running, which is why the cleanup cancels them.
      nb::object waiting = wait(pending, nb::arg("return_when") = first_completed.get());
      nb::object finished = co_await await_py(std::move(waiting));
      pending = nb::borrow<nb::set>(finished[1]);
      for (nb::handle task : finished[0]) {
        if (nb::cast<bool>(task.attr("cancelled")())) {
          // The throw lands in the catch below, so a cancelled task takes the same cleanup path as
          // a failed one. It is tested first because `exception()` would raise on a cancelled
          // task.
          task.attr("result")();  // raises its CancelledError
        }
        nb::object error = task.attr("exception")();
        if (!error.is_none()) {
          failure = error;
          break;
        }
        nb::object result = task.attr("result")();
        // PyList_SetItem takes over the reference, hence the release.
        PyList_SetItem(results.ptr(), nb::cast<Py_ssize_t>(index[task]), result.release().ptr());
      }
      if (failure.is_valid()) break;
    }
  } catch (nb::python_error& e) {
    // C++ forbids co_await inside a catch handler, so the error is only stored here and the
    // cleanup that waits comes after it.
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) {
    // cancel() merely requests cancellation; a task ends once it has run again. The gather below
    // waits for that, and `return_exceptions` stops the cancelled tasks from replacing the first
    // failure.
    for (nb::handle task : pending) task.attr("cancel")();
    // A coroutine being closed may not await: the cancelled requests end on their own.
    if (nb::len(pending) && !closing(failure)) {
      nb::object waiting = gather(*nb::tuple(pending), nb::arg("return_exceptions") = true);
      co_await await_py(std::move(waiting));
    }
    // The other failures are this one's consequence: read, so asyncio does not report them.
    for (nb::handle task : index.keys())
      if (nb::cast<bool>(task.attr("done")()) && !nb::cast<bool>(task.attr("cancelled")()))
        task.attr("exception")();
    client_management::raise_instance(failure);
  }
  co_return results;
}

// The old client is closed before the new one is built. If closing raises, `rebuild` is not run
// and the attribute keeps the old client.
rt::coro::Task<void> replace_client(nb::object self, const char* name,
                                    std::function<nb::object()> rebuild) {
  nb::object hooked = client_management::hooked_client_type()(nb::getattr(self, name));
  co_await await_py(hooked.attr("close")());
  nb::setattr(self, name, rebuild());
}

// The dict itself is stored, not a copy, so a later change to it would reach the rebuilt client.
// The new client is only returned: the caller must put it in `self.client`, the attribute
// release_kept_client replaces.
nb::object kept_client(nb::handle self, nb::handle type, nb::dict options) {
  nb::setattr(self, "_client_options", options);
  return call(type, nb::tuple(), options);
}

rt::coro::Task<void> release_kept_client(nb::object self, nb::object type) {
  nb::object options = nb::getattr(self, "_client_options");
  // Named first: GCC 12 destroys a capturing lambda built inside a co_await expression twice.
  std::function<nb::object()> rebuild = [type, options]() { return call(type, nb::tuple(), options); };
  co_await replace_client(self, "client", std::move(rebuild));
}

nb::handle http_client_type() {
  static constinit rt::py::Once type{
      [] { return rt::py::lookup("ravu_inference._http.AsyncClient"); }};
  return type.get();
}

rt::coro::Task<void> release_http_client(nb::object self) {
  co_await release_kept_client(std::move(self), nb::borrow(http_client_type()));
}

nb::str bearer(nb::handle key) { return nb::str("Bearer {}").format(key); }

void internal_error(nb::handle self, std::string_view message, nb::handle cause) {
  static constinit rt::py::Once error_type{
      [] { return rt::py::lookup("ravu_inference.exceptions.ProviderInternalError"); }};
  // With an empty message the keyword is left out altogether, so that the Python class applies its
  // own default.
  nb::object error = message.empty()
                         ? error_type(nb::arg("class_name") = class_name(self))
                         : error_type(nb::arg("class_name") = class_name(self), nb::arg("message") = text(message));
  // PyException_SetCause steals a reference, so a new one is taken and released to it; the
  // caller's handle stays valid.
  if (cause.is_valid()) PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
  client_management::raise_instance(error);
}

nb::list parsed_contents(nb::handle self, nb::handle content) {
  nb::object parse = nb::getattr(self, interned("_parse_content"));
  nb::list out;
  for (nb::handle item : invoker::new_list(content)) out.append(parse(item));
  return out;
}

nb::object data_url(nb::handle attachment) { return attachment.attr("to_data_url")(); }
nb::object base64_of(nb::handle attachment) { return attachment.attr("to_base64")(); }

// A missing type becomes an empty string, which no non-empty prefix matches: "image/png" passes
// mime_is for "image", None does not.
std::string mime_type(nb::handle attachment) {
  nb::object mime = attachment.attr("mime_type");
  return mime.is_none() ? std::string() : nb::cast<std::string>(nb::str(mime));
}

bool mime_is(nb::handle attachment, std::string_view prefix) {
  return mime_type(attachment).starts_with(prefix);
}

void attachments_refused(nb::handle self) {
  nb::object name = nb::getattr(self, interned("model_name"));
  rt::py::raise_value_error("The " + rt::py::repr(name) + " model does not support attachments.");
}

}  // namespace inference::em_invoker::provider
