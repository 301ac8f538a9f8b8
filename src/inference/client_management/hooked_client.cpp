// ravu_inference.client_management.hooked_client: a provider client of any type, closed
// once through the teardown that fits it.
#include <memory>
#include <string>
#include <unordered_map>

#include "inference/client_management/support.h"
#include "inference/modules.h"
#include "rt/coro/lock.h"
#include "rt/coro/loop.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"

namespace inference::client_management {
namespace {

// Wraps a provider client so that it can be closed without knowing which kind of close method it
// has. The constructor stores the client with the given teardown, or with the hook that resolve
// picks. close and __aexit__ share a lock and the _closed flag, so after one of them succeeds
// neither tears the client down again. The hook for blocking clients runs close() on a worker
// thread and registers it in a process-wide table keyed by the client's address, which lets later
// calls join it.
constexpr const char* kModule = "ravu_inference.client_management.hooked_client";

using rt::coro::Task;

// Holds the same objects that init_hooked_client publishes on the module, so a hook returned by
// resolve is identical to the public name.
struct Hooks {
  rt::py::Immortal aclose, close, sync_close, hooked_client;
};
Hooks hooks;

// Calls `method` of `client` and awaits what it returned when that is awaitable.
Task<void> call_and_await(nb::object client, const char* method) {
  nb::object result = client.attr(method)();
  if (!result.is_none() && is_awaitable(result)) co_await rt::coro::await_py(std::move(result));
}

// The method name is a string literal, so the bare pointer stays valid while the coroutine is
// suspended.
Task<void> async_aclose(nb::object client) { return call_and_await(std::move(client), "aclose"); }
Task<void> async_close(nb::object client) { return call_and_await(std::move(client), "close"); }

// A blocking close running on a worker thread. It is shielded from the cancellation of
// whoever awaits it and stays registered until it ends, so a caller that gave up
// waiting cannot make a second close of the same client run beside it: a later call
// joins the running one.
struct BlockingClose {
  nb::object client;  // keeps the key's object alive while the entry exists
  nb::object future;
  // Several callers can await the same future; this marks that one of them has taken charge of its
  // result.
  bool result_taken = false;
};
using BlockingCloses = std::unordered_map<PyObject*, std::shared_ptr<BlockingClose>>;
BlockingCloses& blocking_closes() {
  static auto* running = new BlockingCloses();  // never destroyed: outlives the interpreter
  return *running;
}

std::shared_ptr<BlockingClose> start_blocking_close(nb::object client, nb::object close) {
  auto run = std::make_shared<BlockingClose>();
  run->client = client;
  // None selects the loop's default executor. The call returns a future at once, without waiting
  // for the close.
  run->future = rt::coro::running_loop().attr("run_in_executor")(nb::none(), close);
  PyObject* key = client.ptr();
  // The run owns the future and the future owns its callback. A strong pointer here would close a
  // reference cycle through C++ that Python's collector cannot see.
  std::weak_ptr<BlockingClose> weak = run;
  run->future.attr("add_done_callback")(nb::cpp_function([key, weak](nb::handle) {
    auto& running = blocking_closes();
    auto it = running.find(key);
    // The loop runs done callbacks a little after the future finishes. A new close of the same
    // client may have replaced the entry by then, so a callback erases only the entry of its own
    // run.
    if (it != running.end() && it->second == weak.lock()) running.erase(it);
  }));
  // Registering after adding the callback is fine, since asyncio schedules callbacks on the loop
  // and does not call them inline. This also overwrites an entry whose close has finished.
  blocking_closes()[key] = run;
  return run;
}

Task<void> sync_close(nb::object client) {
  nb::object close = client.attr("close");  // a failed read ends here, before any thread
  std::shared_ptr<BlockingClose> run;
  auto it = blocking_closes().find(client.ptr());
  // A finished future is not joined even if its entry is still in the table, so this call starts a
  // close of its own.
  if (it != blocking_closes().end() && !truthy(it->second->future.attr("done")()))
    run = it->second;
  else
    run = start_blocking_close(client, close);
  static constinit rt::py::Once shield{[] { return rt::py::lookup("asyncio.shield"); }};
  // Cancelling this caller cancels only the outer future made by shield. An error raised by the
  // blocking close reaches each caller that is waiting.
  nb::object result = co_await rt::coro::await_py(shield(run->future));
  // A blocking wrapper may hand back a coroutine: it runs on the loop, once.
  if (run->result_taken) co_return;
  // Nothing suspends between the check and this assignment, so a second joined caller returns
  // early. Awaiting the same coroutine twice would raise an error.
  run->result_taken = true;
  if (!result.is_none() && is_awaitable(result)) co_await rt::coro::await_py(std::move(result));
}

nb::object noop(nb::handle) { return nb::none(); }

std::string class_name(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))
                                   .attr("__name__"));
}

// Prefers aclose: a client with both aclose and a blocking close gets the aclose hook. Nothing is
// called here, only looked up.
nb::object resolve(nb::handle client) {
  if (is_callable(member(client, "aclose"))) return nb::borrow(*hooks.aclose);
  nb::object close = member(client, "close");
  if (is_callable(close)) {
    // Only declared coroutine functions are recognised. A plain close that returns an awaitable
    // gets the blocking hook, which awaits the result on the loop once the thread is done.
    if (inspect_coroutine_function(close) || asyncio_coroutine_function(close))
      return nb::borrow(*hooks.close);
    return nb::borrow(*hooks.sync_close);
  }
  rt::py::raise_value_error(
      "Client of type '" + class_name(client) +
      "' does not expose a standard close method (aclose, coroutine close, or sync close). "
      "Provide an explicit teardown hook or pass noop_hook for unmanaged clients.");
}

// --- HookedClient ---------------------------------------------------------------

void init(nb::handle self, nb::object raw_client, nb::object teardown) {
  self.attr("raw_client") = raw_client;
  // Without an explicit teardown, a client that has no usable close method makes the constructor
  // raise.
  self.attr("_teardown") = teardown.is_none() ? resolve(raw_client) : teardown;
  self.attr("_closed") = false;
  self.attr("_close_lock") = new_lock();
}

Task<void> close(nb::object self) {
  if (truthy(self.attr("_closed"))) co_return;
  auto held = co_await rt::coro::acquire(self.attr("_close_lock"));
  // Checked again because another close or exit may have finished while this one waited for the
  // lock.
  if (truthy(self.attr("_closed"))) co_return;
  nb::object result = self.attr("_teardown")(self.attr("raw_client"));
  if (!result.is_none() && is_awaitable(result)) co_await rt::coro::await_py(std::move(result));
  // Set only after the teardown succeeded. If it raises or is cancelled, the flag stays false and
  // a later close runs the teardown again.
  self.attr("_closed") = true;
}

// Asks the wrapper's flag first, then the client's is_closed, which may be a method or a plain
// attribute. Only a real True from the client counts: a missing member, the number 1 or a
// coroutine all give false.
bool is_closed(nb::handle self) {
  // Asked on every provider call of a persistent invoker.
  static constinit rt::py::Once closed{[] { return interned("_closed"); }};
  static constinit rt::py::Once raw_client{[] { return interned("raw_client"); }};
  static constinit rt::py::Once is_closed_name{[] { return interned("is_closed"); }};
  if (truthy(nb::getattr(self, closed))) return true;
  nb::object reported = member(nb::getattr(self, raw_client), is_closed_name);
  if (!reported.is_valid()) return false;
  if (PyBool_Check(reported.ptr())) return reported.ptr() == Py_True;
  // A coroutine function is not called, as its answer could not be awaited from this synchronous
  // method.
  if (is_callable(reported) && !inspect_coroutine_function(reported)) {
    PyObject* answer = PyObject_CallNoArgs(reported.ptr());
    if (!answer) {
      // An ordinary error from the client counts as not closed; exits such as KeyboardInterrupt go
      // on to the caller.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return false;
    }
    nb::object value = nb::steal(answer);
    if (PyBool_Check(answer)) return answer == Py_True;
    // Closing the coroutine that will not be awaited avoids Python's "never awaited" warning.
    if (is_coroutine(value)) value.attr("close")();
    return false;
  }
  if (is_coroutine(reported)) reported.attr("close")();
  return false;
}

// Returns the wrapper, not what the client's own __aenter__ gave, so the body keeps the shared
// closing logic. A client without __aenter__ is simply not entered.
Task<nb::object> aenter(nb::object self) {
  nb::object enter = member(self.attr("raw_client"), "__aenter__");
  if (is_callable(enter)) co_await rt::coro::await_py(enter());
  co_return self;
}

Task<nb::object> aexit(nb::object self, nb::object exc_type, nb::object exc_val,
                       nb::object exc_tb) {
  nb::object exit = member(self.attr("raw_client"), "__aexit__");
  if (!is_callable(exit)) {
    // close takes the same lock itself, so this branch runs before the lock is acquired here.
    co_await rt::coro::await_py(self.attr("close")());
    co_return nb::none();
  }
  // The client's own exit is its teardown.
  auto held = co_await rt::coro::acquire(self.attr("_close_lock"));
  // After an earlier successful close the client's own exit is skipped.
  if (truthy(self.attr("_closed"))) co_return nb::none();
  nb::object result = co_await rt::coro::await_py(exit(exc_type, exc_val, exc_tb));
  self.attr("_closed") = true;
  if (result.is_none()) co_return nb::none();
  // Passes on the client's decision: a true value suppresses the exception from the body.
  co_return nb::bool_(truthy(result));
}

// Python calls this only when normal lookup fails, so the wrapper's own methods win. A public name
// missing on the wrapper is read from the client, while a name with a leading underscore raises
// AttributeError.
nb::object getattr(nb::handle self, nb::str name) {
  std::string text = nb::cast<std::string>(name);
  // Reads the instance dictionary directly. If raw_client is not set yet, as on an object created
  // without __init__, an ordinary read would call this method again without end.
  nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (!dict.is_valid()) throw nb::python_error();
  if (text.empty() || text[0] == '_' || text == "raw_client" ||
      !nb::borrow<nb::dict>(dict).contains("raw_client")) {
    std::string message = "'";
    message += class_name(self);
    message += "' object has no attribute '" + text + "'";
    PyErr_SetString(PyExc_AttributeError, message.c_str());
    throw nb::python_error();
  }
  return nb::borrow<nb::dict>(dict)["raw_client"].attr(name);
}

}  // namespace

// Valid only after init_hooked_client has stored the class.
nb::handle hooked_client_type() { return *hooks.hooked_client; }

void init_hooked_client() {
  nb::module_ m = rt::py::define_module(
      kModule, "Adapts provider SDK clients to the managed-client lifecycle.");
  namespace ty = rt::py::typing;
  nb::object typing = rt::py::import("typing");

  auto hook = [&](const char* name, auto fn, const char* doc) {
    nb::object f = rt::py::make_function(
        nb::cpp_function(rt::coro::async_fn(name, fn),
                         nb::arg("client")),
        {name, name, kModule, doc});
    rt::py::function_types(f, {{"return", "Awaitable[None]"}});
    m.attr(name) = f;
    return f;
  };
  hooks.aclose = hook("async_aclose_hook", &async_aclose,
                      "Closes `client` through its `aclose()`, awaiting what it returns.");
  hooks.close = hook("async_close_hook", &async_close,
                     "Closes `client` through its coroutine `close()`.");
  hooks.sync_close = hook(
      "sync_close_hook", &sync_close,
      "Runs the blocking `close()` of `client` on a worker thread of the loop's default "
      "executor, without blocking the loop.");
  m.attr("noop_hook") = rt::py::make_function(
      nb::cpp_function(&noop, nb::arg("client")),
      {"noop_hook", "noop_hook", kModule,
       "Does nothing: the hook for clients the caller owns or that hold no resources."});
  m.attr("resolve_default_teardown_hook") = rt::py::make_function(
      nb::cpp_function(&resolve, nb::arg("client")),
      {"resolve_default_teardown_hook", "resolve_default_teardown_hook", kModule,
       "The closing hook that fits `client`: `aclose`, a coroutine `close`, or a blocking "
       "`close`."});
  rt::py::function_types(m.attr("noop_hook"), {{"return", "None"}});
  rt::py::function_types(m.attr("resolve_default_teardown_hook"), {{"return", "TeardownHook"}});

  // A hook may finish synchronously and return None, or return something to await;
  // HookedClient.close handles both.
  nb::object awaitable_none = ty::optional(typing.attr("Awaitable")[nb::none()]);
  m.attr("TeardownHook") = typing.attr("Callable")[nb::make_tuple(nb::make_tuple(ty::any()),
                                                                  awaitable_none)];
  nb::object t = typing.attr("TypeVar")("T");
  m.attr("T") = t;

  rt::py::ClassBuilder b("HookedClient", kModule);
  b.doc("A provider client with a teardown hook: closed at most once, under a lock; every "
        "public attribute falls through to the wrapped client.");
  b.base(typing.attr("Generic"));
  // A class statement with Generic[T] as base records this by itself. Here the class is built by
  // hand, and Generic reads the type parameters from this attribute.
  b.attr("__orig_bases__", nb::make_tuple(typing.attr("Generic")[t]));
  b.method("__init__", &init, nb::arg("self"), nb::arg("raw_client"),
           nb::arg("teardown").none() = nb::none());
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           "Closes the wrapped client through its teardown, once.");
  b.method("is_closed", &is_closed, nb::arg("self"),
           "Whether the wrapper or the wrapped client reports itself closed.");
  b.method("__aenter__", rt::coro::async_fn(b.qualname("__aenter__"), &aenter),
           nb::arg("self"));
  b.method("__aexit__", rt::coro::async_fn(b.qualname("__aexit__"), &aexit), nb::arg("self"),
           nb::arg("exc_type").none(), nb::arg("exc_val").none(), nb::arg("exc_tb").none());
  b.method("__getattr__", &getattr, nb::arg("self"), nb::arg("name"));
  rt::py::method_types(b, "__init__", {{"teardown", "TeardownHook | None"}});
  rt::py::method_types(b, "close", {{"return", "None"}});
  rt::py::method_types(b, "__aenter__", {{"return", "Self"}});
  rt::py::method_types(b, "__aexit__",
                       {{"exc_type", "type[BaseException] | None"},
                        {"exc_val", "BaseException | None"},
                        {"exc_tb", "types.TracebackType | None"}});
  nb::object cls = b.build();
  hooks.hooked_client = cls;
  m.attr("HookedClient") = cls;
  rt::py::set_all(m, {"HookedClient", "TeardownHook", "async_aclose_hook", "async_close_hook",
                      "noop_hook", "resolve_default_teardown_hook", "sync_close_hook"});
}

}  // namespace inference::client_management
