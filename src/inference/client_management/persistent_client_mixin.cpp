// ravu_inference.client_management.persistent_client_mixin: where an invoker's provider
// client comes from for each call, whether the invoker keeps it, and who closes it.
#include <string>
#include <utility>

#include "inference/client_management/support.h"
#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/coro/lock.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::client_management {
namespace {

// Picks the client for each provider call of an invoker: one built for that call alone in
// ephemeral mode, otherwise the one kept in `_client`. `_register_client` has to run first,
// because it makes the lock and the first kept client. After that `_get_client` hands out a scope
// whose enter and exit do the work of one call, and `release_resources` closes what the invoker
// owns. `_client_is_managed` travels with `_client` and settles ownership: when it is true, a
// manager tracks the client and release leaves it open.
constexpr const char* kModule = "ravu_inference.client_management.persistent_client_mixin";

using rt::coro::Task;

// Attribute names read on every provider call.
struct Names {
  // The name objects are made once, with state(), so the lookups of each call reuse them instead
  // of building a Python string from a C literal.
  nb::handle client_config = interned("client_config");
  nb::handle lifecycle = interned("lifecycle");
  nb::handle client = interned("_client");
  nb::handle client_is_managed = interned("_client_is_managed");
  nb::handle is_closed = interned("is_closed");
  nb::handle manager = interned("manager");
  nb::handle create_client = interned("_create_client");
  nb::handle aenter = interned("__aenter__");
  nb::handle aexit = interned("__aexit__");
};

// Filled by init_persistent_client_mixin(). is_ephemeral() compares with `ephemeral` and
// release_resources() logs through `logger`, so the module's init must run before either is used.
struct State {
  rt::py::Logger logger;
  rt::py::Immortal ephemeral;  // ClientLifecycle.EPHEMERAL
  Names names;
};
State& state() {
  // Constructed on the first call and not at library load, so the names are interned once the
  // interpreter is running.
  static State s;
  return s;
}

[[noreturn]] void runtime_error(const char* message) {
  // The Python error must be set first: nb::python_error takes over the pending error when it is
  // constructed.
  PyErr_SetString(PyExc_RuntimeError, message);
  throw nb::python_error();
}

// An attribute of the invoker, or None when it was never set.
template <typename Name>
nb::object attr_or_none(nb::handle self, Name name) {
  nb::object value = member(self, name);
  return value.is_valid() ? value : nb::none();
}

const Names& names() { return state().names; }

bool is_ephemeral(nb::handle self) {
  nb::object lifecycle = nb::getattr(nb::getattr(self, names().client_config), names().lifecycle);
  // Identity settles the usual case without a Python comparison. Equality then accepts a value
  // that is not the enum member itself but compares equal to it.
  if (lifecycle.ptr() == state().ephemeral.ptr()) return true;
  return lifecycle.equal(state().ephemeral.get());
}

bool is_hooked(nb::handle client) {
  // The check can run Python code and fails with -1, which must become an exception and not count
  // as "no".
  int r = PyObject_IsInstance(client.ptr(), hooked_client_type().ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

void store(nb::handle self, nb::handle pair) {
  // Both items are read before either attribute is written, so a pair that is too short raises and
  // leaves the old client and its flag in place.
  nb::object client = pair[0];
  nb::object tracked = pair[1];
  self.attr("_client") = client;
  self.attr("_client_is_managed") = tracked;
}

// Gives the pair that store() expects: the client, and whether a manager tracks it. Without a
// manager the client is new and the flag is false.
nb::tuple build_client(nb::handle self) {
  nb::object config = self.attr("client_config");
  nb::object manager = config.attr("manager");
  if (manager.is_none()) return nb::make_tuple(self.attr("_create_client")(), false);
  nb::object model_id = self.attr("_model_id");
  nb::object provider = attr_or_none(model_id, "provider");
  // An enum-like provider is reduced to its `value`, and one without that attribute is used as it
  // is. A provider whose `value` is "abc" reaches the manager as the string "abc", and a missing
  // one as None.
  if (!provider.is_none()) {
    nb::object value = member(provider, "value");
    if (value.is_valid()) provider = value;
  }
  // `_create_client` is passed uncalled, so building a client is left to the manager. Its result
  // must unpack into two items.
  return rt::py::unpack(manager.attr("get_or_create")(
      config, nb::arg("factory") = self.attr("_create_client"),
      nb::arg("identity") = self.attr("client_kwargs"),
      nb::arg("model_id_log") = model_id.attr("to_log_string")(),
      nb::arg("provider") = provider.is_none() ? nb::object(nb::none()) : nb::object(nb::str(provider))), 2);
}

void register_client(nb::handle self) {
  if (self.attr("client_config").is_none())
    runtime_error(
        "_register_client() must be called after super().__init__(), which sets "
        "self.client_config.");
  // No lock is made in this mode. The functions that take `_client_lock` are reached in the other
  // mode only, or return or raise before they need it.
  if (is_ephemeral(self)) {
    self.attr("_client") = nb::none();
    self.attr("_client_is_managed") = false;
    return;
  }
  self.attr("_client_lock") = new_lock();
  // Called through the Python attribute, so a subclass's own `_build_client` is honoured here and
  // in kept_client().
  store(self, self.attr("_build_client")());
}

// Missing, reporting itself closed, or tracked by a manager that is shutting down.
bool needs_rebuild(nb::handle self) {
  const Names& n = names();
  nb::object client = attr_or_none(self, n.client);
  if (client.is_none()) return true;
  if (truthy(nb::getattr(client, n.is_closed)())) return true;
  // An open client that no manager tracks stays in use. The manager's state matters only for a
  // tracked one, which counts as orphaned even while it is still open.
  if (!truthy(attr_or_none(self, n.client_is_managed))) return false;
  nb::object manager = nb::getattr(nb::getattr(self, n.client_config), n.manager);
  if (manager.is_none()) return false;
  return truthy(manager.attr("is_closing")) || truthy(manager.attr("is_closed"));
}

// The kept client, rebuilt once under the lock when it is found missing, closed or
// orphaned; a live client costs no lock and no suspension.
Task<nb::object> kept_client(nb::object self) {
  if (needs_rebuild(self)) {
    // `held` lives to the end of this block, so the lock covers the second test and the rebuild.
    auto held = co_await rt::coro::acquire(self.attr("_client_lock"));
    // Tested again because another call may have rebuilt the client during the wait. If two calls
    // find it closed, the first stores a new client and the second finds that one live. Without
    // this test the second would replace it and leave it open with nobody to close it.
    if (needs_rebuild(self)) store(self, self.attr("_build_client")());
  }
  co_return nb::getattr(self, names().client);
}

Task<nb::object> ensure_client(nb::object self) {
  if (is_ephemeral(self))
    runtime_error("_ensure_client() must not be called in ephemeral mode; use _get_client() "
                  "instead.");
  co_return co_await kept_client(std::move(self));
}

// Clients replaced through the `client` setter while the invoker owned them; the next
// release closes them.
constexpr const char* kRetired = "_retired_clients";

Task<void> release_resources(nb::object self) {
  // Nothing is kept in this mode, since each call's scope exits its own client.
  if (is_ephemeral(self)) co_return;
  // The lock stays held while the clients close, so a call that has to rebuild waits until the
  // release is over.
  auto held = co_await rt::coro::acquire(self.attr("_client_lock"));
  nb::object retired = member(self, kRetired);
  // Retired clients were the invoker's own, so they are closed even when the current client is
  // tracked. An entry is removed only after its close succeeded: if the second of two raises, the
  // first is gone, the second stays for the next release, and the current client is not reached.
  while (retired.is_valid() && nb::len(retired) > 0) {
    nb::object old = retired[0];
    if (!truthy(old.attr("is_closed")())) co_await rt::coro::await_py(old.attr("close")());
    if (PySequence_DelItem(retired.ptr(), 0) != 0) throw nb::python_error();
  }
  if (truthy(attr_or_none(self, "_client_is_managed"))) {
    state().logger.debug("Skipping release_resources for " +
                         rt::py::str(self.attr("_model_id").attr("to_log_string")()) +
                         ": client is tracked by a ClientManager.");
    co_return;
  }
  // A configured `http_client` belongs to whoever supplied it, so the client around it is dropped
  // without being closed.
  bool externally_managed = !self.attr("client_config").attr("http_client").is_none();
  nb::object client = attr_or_none(self, "_client");
  if (!client.is_none() && !externally_managed && !truthy(client.attr("is_closed")()))
    co_await rt::coro::await_py(client.attr("close")());
  // Makes needs_rebuild() true, so a later call builds a new client and the invoker stays usable
  // after a release. A close that raises skips this line.
  self.attr("_client") = nb::none();
}

nb::object get_client_property(nb::handle self) {
  if (is_ephemeral(self)) runtime_error("Client property is not accessible in ephemeral mode.");
  nb::object client = attr_or_none(self, "_client");
  // A hooked client is given as its `raw_client`, anything else unchanged. Reading the property
  // neither rebuilds a closed client nor waits for the lock, and gives None after a release.
  if (!client.is_none() && is_hooked(client)) return client.attr("raw_client");
  return client;
}

void set_client_property(nb::handle self, nb::object value) {
  if (is_ephemeral(self)) runtime_error("Client property cannot be set in ephemeral mode.");
  nb::object wrapped = is_hooked(value) ? value : nb::object(hooked_client_type()(value));
  // The replaced client is closed by the next release when it was the invoker's own.
  nb::object previous = attr_or_none(self, "_client");
  // Setting the very same hooked client again must not retire it, or the client in use would be
  // queued for closing.
  bool owned = !previous.is_none() && previous.ptr() != wrapped.ptr() &&
               !truthy(attr_or_none(self, "_client_is_managed")) &&
               self.attr("client_config").attr("http_client").is_none();
  // Closing has to be awaited and a property setter cannot await, so the old client is queued. The
  // list is created at the first replacement.
  if (owned) {
    nb::object retired = member(self, kRetired);
    if (!retired.is_valid()) {
      retired = nb::list();
      self.attr(kRetired) = retired;
    }
    nb::borrow<nb::list>(retired).append(previous);
  }
  self.attr("_client") = wrapped;
  // A client set by hand is not the manager's, even if the one before it was, so release closes it
  // unless `http_client` is configured.
  self.attr("_client_is_managed") = false;
}

// --- the scope of one provider call ----------------------------------------------

struct ClientScope {
  // A strong reference, which keeps the invoker alive as long as the scope.
  nb::object owner;
  nb::object client;  // the call's own client, ephemeral lifecycle only
  // Fixed when `_get_client` is called, not when the scope is entered.
  bool ephemeral = false;
  bool entered = false;
};

Task<nb::object> scope_enter(nb::object scope_obj) {
  ClientScope& scope = nb::cast<ClientScope&>(scope_obj);
  if (!scope.ephemeral) co_return co_await kept_client(scope.owner);
  nb::object client = nb::getattr(scope.owner, names().create_client)();
  // The caller works with what `__aenter__` returns, which may differ from the client. The scope
  // keeps the client itself, because `__aexit__` must be called on that.
  nb::object result = co_await rt::coro::await_py(nb::getattr(client, names().aenter)());
  // Recorded only after the enter succeeded. Python does not call `__aexit__` when `__aenter__`
  // raised, and this scope then holds nothing to exit.
  scope.client = std::move(client);
  scope.entered = true;
  co_return result;
}

// Never suppresses the call's exception, whatever the client's exit returns.
Task<nb::object> scope_exit(nb::object scope_obj, nb::object exc_type, nb::object exc,
                            nb::object tb) {
  ClientScope& scope = nb::cast<ClientScope&>(scope_obj);
  // True for the persistent lifecycle as well, where the kept client outlives the call.
  if (!scope.entered) co_return nb::bool_(false);
  // Cleared before the await, so a second exit does nothing.
  scope.entered = false;
  nb::object client = std::move(scope.client);
  nb::object failure;
  try {
    co_await rt::coro::await_py(nb::getattr(client, names().aexit)(exc_type, exc, tb));
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  // If the call raised a ValueError and the exit an OSError without a context, the OSError gets
  // the ValueError as its context. An exit that raises the same exception again is left alone, as
  // it would become its own context. PyException_SetContext steals a reference, hence the inc_ref.
  if (failure.is_valid()) {
    // The call's own failure stays chained to the exit's.
    if (PyExceptionInstance_Check(exc.ptr()) && failure.ptr() != exc.ptr() &&
        !nb::steal(PyException_GetContext(failure.ptr())).is_valid())
      PyException_SetContext(failure.ptr(), exc.inc_ref().ptr());
    raise_instance(failure);
  }
  co_return nb::bool_(false);
}

}  // namespace

void init_persistent_client_mixin() {
  nb::module_ m = rt::py::define_module(
      kModule, "Decides, for every provider call, where an invoker's client comes from.");
  State& s = state();
  s.logger = companion_logger(kModule);
  s.ephemeral = rt::py::lookup("ravu_inference.schema.enums.ClientLifecycle").attr("EPHEMERAL");
  m.attr("logger") = s.logger.object();

  // Python passes None three times to `__aexit__` when the body ended normally, so its parameters
  // must accept None.
  nb::class_<ClientScope>(m, "_ClientScope", "The client of one provider call.")
      .def("__aenter__", rt::coro::async_fn("_ClientScope.__aenter__", &scope_enter))
      .def("__aexit__", rt::coro::async_fn("_ClientScope.__aexit__", &scope_exit),
           nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("tb").none());

  rt::py::ClassBuilder b("PersistentClientMixin", kModule);
  b.doc("Gives an invoker its provider client for each call: built per call (ephemeral), "
        "kept and rebuilt when found closed (persistent), or shared through the "
        "configuration's ClientManager.");
  // Empty slots add no instance storage, so the mixin combines with bases that have a layout of
  // their own. The concrete class has to provide room for the attributes set here.
  b.attr("__slots__", nb::tuple());
  b.property("_is_ephemeral", [](nb::handle self) { return is_ephemeral(self); },
             "Whether the configuration's lifecycle is ephemeral.");
  b.property("client", &get_client_property, &set_client_property,
             "The kept client for direct provider access (persistent lifecycle only).");
  b.method("release_resources",
           rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the kept client when the invoker owns it.");
  b.method("_register_client", &register_client, nb::arg("self"));
  b.method("_build_client", &build_client, nb::arg("self"));
  b.method("_create_client", [](nb::handle) { return nb::none(); }, nb::arg("self"),
           "Builds a new provider client.");
  // Marks the function itself; `__abstractmethods__` below marks the class.
  b.ns()["_create_client"].attr("__isabstractmethod__") = true;
  b.method("_get_client", [](nb::object self) {
             ClientScope scope;
             // Must be read before `self` is moved into the scope, which leaves it empty. No
             // client is built until the scope is entered.
             scope.ephemeral = is_ephemeral(self);
             scope.owner = std::move(self);
             return nb::cast(std::move(scope));
           },
           nb::arg("self"), "The client of one provider call, as an asynchronous scope.");
  b.method("_ensure_client", rt::coro::async_fn(b.qualname("_ensure_client"), &ensure_client),
           nb::arg("self"));
  rt::py::method_types(b, "release_resources", {{"return", "None"}});
  nb::object cls = b.build();
  // A plain class, not an ABC: its abstract method reaches the abstract-method check of
  // the invoker bases (abc looks at the bases' __abstractmethods__).
  nb::set abstract;
  abstract.add(nb::str("_create_client"));
  cls.attr("__abstractmethods__") = nb::frozenset(abstract);
  m.attr("PersistentClientMixin") = cls;
  rt::py::set_all(m, {"PersistentClientMixin"});
}

}  // namespace inference::client_management
