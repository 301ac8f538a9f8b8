// BaseLMInvoker: the model's context window, input token counting and resource release.
#include <string>

#include "inference/attempts.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/provider.h"
#include "rt/coro/loop.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"

namespace inference::lm_invoker {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// The result is a borrowed handle: it stays valid while `obj` keeps its class alive, so do not
// store it beyond that.
nb::handle type_of(nb::handle obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())); }

// True when the class keeps the base's refusing hook: the caller then gets the refusal at
// once instead of retried attempts.
bool keeps_base_hook(nb::handle self, const char* hook) {
  // The hook is read from the class, not the instance. An instance would give a new bound method
  // at each lookup, and the identity test below would then fail even for an inherited base hook.
  // An override set on the instance alone is therefore not noticed.
  nb::object own = nb::getattr(type_of(self), hook);
  return own.ptr() == nb::getattr(base_invoker_class(), hook).ptr();
}

// Both public methods end here. An overridden hook runs under the invoker's `retry_config`, while
// the base hook is awaited directly. `hook` is kept as a raw pointer across suspensions, so pass a
// string literal.
Task<nb::object> run_hook(nb::object self, const char* hook, nb::tuple args) {
  nb::object bound = nb::getattr(self, hook);
  // Awaitables are named first: GCC 12 can destroy temporaries of a co_await expression
  // twice.
  if (keeps_base_hook(self, hook)) {
    nb::object pending = bound(*args);
    co_return co_await await_py(std::move(pending));
  }
  // The callable and its arguments are handed over, not a started coroutine, because a Python
  // coroutine can be awaited only once and each attempt needs a new one.
  auto call = attempts::retry(nb::borrow(companion_retry()), std::move(bound), std::move(args),
                              self.attr("retry_config"));
  co_return co_await std::move(call);
}

// To give a model a context window, a class overrides `_get_context_window`; this method adds only
// the choice made in `run_hook`.
Task<nb::object> get_context_window(nb::object self) {
  auto run = run_hook(std::move(self), "_get_context_window", nb::tuple());
  co_return co_await std::move(run);
}

// The messages are processed, prepared and formatted once, before the retried part, so a new
// attempt repeats only the hook. Errors in these steps are not retried, and they surface before a
// refusal by the base hook.
Task<nb::object> count_input_tokens(nb::object self, nb::object messages) {
  nb::object processed = self.attr("_process_input")(messages, nb::dict());
  nb::object preparing = self.attr("_prepare_messages")(processed[0]);
  nb::object prepared = co_await await_py(std::move(preparing));
  nb::object formatted = self.attr("_format_messages")(prepared);
  // `self` is moved here because nothing after this line uses it. The second item from
  // `_process_input` goes to the hook unchanged, as its `config`.
  auto run = run_hook(std::move(self), "_count_input_tokens",
                      nb::make_tuple(formatted, processed[1]));
  co_return co_await std::move(run);
}

// `what` completes the sentence, as in "does not support getting context window.". The error
// indicator has to be set before the throw, since `nb::python_error` takes over the pending Python
// error.
[[noreturn]] void refuse(nb::handle self, const char* what) {
  std::string message = "The " + rt::py::quoted(rt::py::str(class_name(self))) + " with model id " +
                        rt::py::quoted(rt::py::str(self.attr("model_id"))) + " does not support " +
                        what + ".";
  PyErr_SetString(PyExc_NotImplementedError, message.c_str());
  throw nb::python_error();
}

// The default hook, which `keeps_base_hook` recognizes by identity. `refuse` does not return, so
// the `co_return` after it is not reached.
Task<nb::object> base_get_context_window(nb::object self) {
  co_await rt::coro::sleep(0);
  refuse(self, "getting context window");
  co_return nb::none();
}

// The two unnamed parameters are ignored, but they must stay to match the `messages` and `config`
// that `run_hook` passes on.
Task<nb::object> base_count_input_tokens(nb::object self, nb::object, nb::object) {
  co_await rt::coro::sleep(0);
  refuse(self, "counting input tokens");
  co_return nb::none();
}

// Hands over to the next class of the invoker's chain after BaseLMInvoker (the
// persistent-client mixin, when it comes later), or does nothing.
Task<void> release_resources(nb::object self) {
  // The starting class is BaseLMInvoker itself, not the type of `self`: in a subclass's chain,
  // BaseLMInvoker would come up again after that type.
  auto release = invoker::release_next(nb::borrow(base_invoker_class()), std::move(self));
  co_await std::move(release);
}

}  // namespace

// The two underscored names must match the texts given to `run_hook`, which looks them up on both
// the instance and the base class; renaming one side alone breaks the call.
void add_service_members(rt::py::ClassBuilder& b) {
  b.method("get_context_window",
           rt::coro::async_fn(b.qualname("get_context_window"), &get_context_window),
           nb::arg("self"), "The model's context window.");
  b.method("count_input_tokens",
           rt::coro::async_fn(b.qualname("count_input_tokens"), &count_input_tokens),
           nb::arg("self"), nb::arg("messages").none(),
           "The number of input tokens a request with these messages would use.");
  b.method("_get_context_window",
           rt::coro::async_fn(b.qualname("_get_context_window"), &base_get_context_window),
           nb::arg("self"));
  b.method("release_resources",
           rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Releases the resources the invoker holds.");
  // `.none()` lets None through argument conversion, so such a call reaches the hook's refusal
  // instead of failing with a TypeError.
  b.method("_count_input_tokens",
           rt::coro::async_fn(b.qualname("_count_input_tokens"), &base_count_input_tokens),
           nb::arg("self"), nb::arg("messages").none(), nb::arg("config").none());
  rt::py::method_types(b, "get_context_window", {{"return", "ContextWindow"}});
  rt::py::method_types(b, "count_input_tokens", {{"messages", kMessagesType}, {"return", "int"}});
  rt::py::method_types(b, "release_resources", {{"return", "None"}});
  rt::py::method_types(b, "_get_context_window", {{"return", "ContextWindow"}});
  // The hook's messages are typed as a plain list because `count_input_tokens` has already
  // formatted them; an override does not get the forms its public caller accepts.
  rt::py::method_types(b, "_count_input_tokens", {{"messages", "list[Any]"},
                                                     {"config", "dict[str, Any]"},
                                                     {"return", "int"}});
}

}  // namespace inference::lm_invoker
