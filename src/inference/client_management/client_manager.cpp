// ravu_inference.client_management.client_manager: a caller-owned tracker that shares
// provider clients between invokers and closes each of them once.
#include <string>
#include <utility>

#include "inference/client_management/support.h"
#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/coro/lock.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::client_management {
namespace {

// Keeps, per manager, a table from the address of a config object to a list of records, each
// holding a client, its identity, its provider and a weak reference to the config. get_or_create
// searches that list and either returns a live client or calls the factory and appends a record.
// release_resources runs under a lock, hands one list at a time to _close_bucket and keeps the
// records whose close failed. The _closing and _closed flags connect the two: while either is set,
// new clients are built but not tracked.
constexpr const char* kModule = "ravu_inference.client_management.client_manager";
constexpr std::string_view kProviderSeparator = "/";

using rt::coro::Task;

// Objects shared by the whole module. init_client_manager fills the logger and weakref;
// tracked_client stays empty until build_tracked_client runs.
struct State {
  rt::py::Logger logger;
  rt::py::Immortal tracked_client;  // _TrackedClient
  rt::py::Immortal weakref;
};
State& state() {
  static State s;
  return s;
}

// --- ManagedClient ----------------------------------------------------------------

nb::object make_managed_client_protocol() {
  nb::object typing = rt::py::import("typing");
  nb::handle protocol = typing.attr("Protocol");
  rt::py::ClassBuilder b("ManagedClient", kModule);
  b.doc("The shape of a client that a ClientManager tracks: an awaited close() and a "
        "synchronous is_closed().");
  // A class derived from Protocol needs a metaclass compatible with Protocol's own, so it is read
  // from the type of Protocol.
  b.metaclass(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(protocol.ptr()))));
  b.base(protocol);
  auto member = [&](const char* name, nb::object impl, const char* doc) {
    std::string qualname = b.qualname(name);
    b.function(name, rt::py::make_function(std::move(impl), {name, qualname, kModule, doc}));
  };
  member("close",
         nb::cpp_function(rt::coro::async_fn(b.qualname("close"),
                                             [](nb::object) -> Task<void> { co_return; }),
                          nb::arg("self")),
         "Closes the client and releases its connections.");
  member("is_closed", nb::cpp_function([](nb::handle) { return false; }, nb::arg("self")),
         "Returns whether the client is closed.");
  // Allows isinstance checks against the protocol. Such a check sees only that the two members
  // exist, not that close is a coroutine function.
  return typing.attr("runtime_checkable")(b.build());
}

// --- ClientManager ----------------------------------------------------------------

void init(nb::handle self) {
  // The lock orders releases among themselves. get_or_create does not take it and looks at the two
  // flags instead.
  self.attr("_tracked") = nb::dict();
  self.attr("_closed") = false;
  self.attr("_closing") = false;
  self.attr("_release_lock") = new_lock();
}

// Takes the text before the first slash, or before the first colon when there is no slash:
// "prov/model" and "prov:model" give "prov", "a:b/c" gives "a:b", and "model" gives None. A
// leading separator gives an empty string, not None.
nb::object infer_provider(const std::string& model_id_log) {
  auto cut = model_id_log.find(kProviderSeparator);
  if (cut == std::string::npos) cut = model_id_log.find(':');
  if (cut == std::string::npos) return nb::none();
  return nb::str(model_id_log.data(), cut);
}

// The record of a tracked client: the module's deferred part (its import loads no
// pydantic), made when a manager first tracks a client or `_TrackedClient` is read.
void build_tracked_client(nb::module_& m) {
  namespace ty = rt::py::typing;
  // The type of a call without arguments, which is how same_object reads the weak reference.
  nb::object config_ref =
      rt::py::import("typing").attr("Callable")[nb::make_tuple(nb::list(), ty::any())];
  rt::records::RecordBuilder r("_TrackedClient", kModule);
  r.doc("A client that a ClientManager tracks, with the identity it was built for.");
  // ManagedClient is a plain class without a pydantic schema. With this option pydantic accepts it
  // and checks values by isinstance, which needs the protocol to be runtime checkable.
  r.config("arbitrary_types_allowed", nb::bool_(true));
  r.field("client", m.attr("ManagedClient"));
  // Connection parameters hold secrets: never part of the record's printed form.
  r.field_info("identity", ty::dict_of(ty::builtin("str"), ty::any()),
               rt::py::lookup("pydantic.Field")(nb::arg("repr") = false));
  r.field("config_ref", config_ref);
  r.field("provider", ty::optional(ty::builtin("str")), nb::none());
  state().tracked_client = r.build();
  m.attr("_TrackedClient") = state().tracked_client.get();
}

// The first call triggers the deferred build, which fills the state as a side effect; the state is
// therefore read again afterwards.
nb::handle tracked_client() {
  if (!state().tracked_client) rt::py::build_deferred(kModule);
  return state().tracked_client.get();
}

// Calls the weak reference to get its target. If the config has died the call gives None, so a
// stale record does not match a new config that was allocated at the same address.
bool same_object(nb::handle ref, nb::handle config) {
  nb::object target = ref();
  return target.ptr() == config.ptr();
}

// Returns the client and whether the manager tracks it; with false, closing is up to the caller.
// The config must support weak references. Identity is compared only after config and provider
// match, so one config can serve two providers with different identities.
nb::tuple get_or_create(nb::handle self, nb::object config, nb::object factory,
                        nb::object identity, nb::str model_id_log, nb::object provider) {
  State& s = state();
  std::string log_name = nb::cast<std::string>(model_id_log);
  // A release walks a snapshot of the table, so a client added during it could be left out and
  // stay open. Tracking therefore stops as soon as _closing is set.
  if (truthy(self.attr("_closed")) || truthy(self.attr("_closing"))) {
    s.logger.warning("ClientManager is closed or closing; falling back to unmanaged client for " +
                     log_name +
                     ". This client will not be tracked; call release_resources() on its "
                     "invoker directly.");
    return nb::make_tuple(factory(), false);
  }
  // Done before the search, so that an explicit "prov" and one inferred from "prov/model" find the
  // same record.
  if (provider.is_none()) provider = infer_provider(log_name);

  // Invokers of several threads may share the manager, and every Python call here may
  // let another one in: the bucket is made at once if missing, and a record is taken out
  // of it by identity right before, never by a place found across a call.
  nb::dict tracked = nb::borrow<nb::dict>(self.attr("_tracked"));
  // The key is the object's address: two equal but separate configs get separate buckets, and the
  // key does not keep the config alive.
  nb::int_ key(nb::steal(PyLong_FromVoidPtr(config.ptr())));
  nb::list fresh;
  // Gives back the list already stored, or stores the fresh one, as a borrowed reference; the code
  // below takes its own reference before any further Python call.
  PyObject* held = PyDict_SetDefault(tracked.ptr(), key.ptr(), fresh.ptr());
  if (!held) throw nb::python_error();
  // The unchecked PyList macros used further down require a real list.
  if (!PyList_Check(held)) rt::py::raise_type_error("ClientManager._tracked holds a bucket that is not a list");
  nb::list bucket = nb::borrow<nb::list>(held);

  // The length is read again on each pass because the calls in the body can change the list.
  for (size_t i = 0; i < nb::len(bucket); ++i) {
    nb::object record = bucket[i];
    if (!same_object(record.attr("config_ref"), config)) continue;
    if (!record.attr("provider").equal(provider)) continue;
    // This check comes before is_closed, so a differing identity raises even when the tracked
    // client is already closed.
    if (!record.attr("identity").equal(identity))
      rt::py::raise_value_error(
          "ClientConfig reused across invokers with different connection identity. Build one "
          "ClientConfig per distinct api_key/base_url.");
    nb::object client = record.attr("client");
    if (!truthy(client.attr("is_closed")())) return nb::make_tuple(client, true);
    // is_closed ran Python code that may have shifted the list, for example moving this record
    // from place 2 to 1, so it is searched again by pointer. No Python code runs between finding
    // the place and the deletion. If the record is already gone, nothing is deleted.
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(bucket.ptr()); ++j) {
      if (PyList_GET_ITEM(bucket.ptr(), j) != record.ptr()) continue;
      if (PySequence_DelItem(bucket.ptr(), j) != 0) throw nb::python_error();
      break;
    }
    s.logger.debug("Rebuilding closed manager-tracked client for " + log_name + ".");
    break;
  }

  // If the factory raises, no record is added. The bucket may then stay empty in the table until a
  // release removes it.
  nb::object client = factory();
  nb::object record =
      tracked_client()(nb::arg("client") = client, nb::arg("identity") = identity,
                       nb::arg("config_ref") = s.weakref(config), nb::arg("provider") = provider);
  bucket.append(record);
  return nb::make_tuple(client, true);
}

// Closes every record of `bucket` in order; returns (records whose close failed, their
// errors). When a close ends by cancellation (or another non-error exit), the records
// closed so far leave `bucket` itself before the exit propagates, so that no later
// release closes them again.
Task<nb::object> close_bucket(nb::object self, nb::object bucket) {
  (void)self;
  // A bucket is one of the manager's own lists: it is trimmed in place below.
  if (!PyList_Check(bucket.ptr())) rt::py::raise_type_error("bucket must be a list of tracked clients");
  // Walks a copy, since the bucket may change while a close is awaited.
  nb::list records(bucket);
  nb::list remaining, errors;
  for (size_t i = 0; i < nb::len(records); ++i) {
    nb::object record = records[i];
    nb::object error;
    try {
      co_await rt::coro::await_py(record.attr("client").attr("close")());
    } catch (nb::python_error& e) {
      // Cancellation in asyncio derives from BaseException but not from Exception, so it takes
      // this branch and ends the loop.
      if (!e.matches(PyExc_Exception)) {
        // Keeps the earlier failures, the interrupted record and the untouched ones. If A failed,
        // B closed, C was cancelled and D was not reached, the bucket becomes A, C, D.
        nb::list kept = remaining;
        for (size_t j = i; j < nb::len(records); ++j) kept.append(records[j]);
        // The table holds this very list, so its content is replaced in place. An error here is
        // only reported, so that the original exit still propagates.
        if (PySequence_SetSlice(bucket.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0)
          PyErr_WriteUnraisable(bucket.ptr());
        throw;
      }
      // An ordinary error does not stop the loop: the record goes to the remaining list, where a
      // later release can try it again.
      error = rt::py::error_value(e);
    }
    if (error.is_valid()) {
      state().logger.warning(
          "Failed to close a client tracked by ClientManager (" +
          nb::cast<std::string>(error.type().attr("__name__")) + ": " + rt::py::str(error) +
          ").");
      remaining.append(record);
      errors.append(error);
    }
  }
  co_return nb::make_tuple(remaining, errors);
}

// Resets `_closing` on every way out of a release.
struct ClosingFlag {
  nb::object manager;
  // Uses the C API and reports a failure instead of throwing, because an exception leaving a
  // destructor would terminate the process.
  ~ClosingFlag() {
    if (PyObject_SetAttrString(manager.ptr(), "_closing", Py_False) != 0)
      PyErr_WriteUnraisable(manager.ptr());
  }
};

Task<void> release_resources(nb::object self) {
  // A second release waits here; afterwards it returns at once if the first succeeded, or retries
  // what the first could not close.
  auto held = co_await rt::coro::acquire(self.attr("_release_lock"));
  if (truthy(self.attr("_closed"))) co_return;
  self.attr("_closing") = true;
  // Declared after the lock holder and so destroyed before it: the flag is reset before the holder
  // goes.
  ClosingFlag closing{self};

  nb::dict tracked = nb::borrow<nb::dict>(self.attr("_tracked"));
  nb::list errors;
  // The table is updated bucket by bucket, so a release that is cancelled half-way keeps
  // only the clients it has not closed.
  nb::list items = nb::list(tracked.attr("items")());
  for (nb::handle item : items) {
    nb::object key = item[0];
    nb::object bucket = item[1];
    // Called through the attribute, so an override in a subclass takes effect. It must return
    // exactly two values.
    nb::tuple outcome =
        rt::py::unpack(co_await rt::coro::await_py(self.attr("_close_bucket")(bucket)), 2);
    nb::object remaining = outcome[0];
    for (nb::handle e : outcome[1]) errors.append(e);
    // A bucket with failures shrinks to those records. An emptied one leaves the table, since its
    // address may later belong to another config.
    if (nb::len(remaining) > 0)
      tracked[key] = remaining;
    else if (PyDict_DelItem(tracked.ptr(), key.ptr()) != 0)
      throw nb::python_error();
  }

  // A single error is raised as it is, so callers can catch its own type; two or more are raised
  // together as a group.
  if (nb::len(errors) == 1) raise_instance(errors[0]);
  if (nb::len(errors) > 1) {
    static constinit rt::py::Once group{[] { return rt::py::lookup("builtins.ExceptionGroup"); }};
    raise_instance(group("Failed to close one or more managed clients", errors));
  }
  // Reached only when no close failed; otherwise the manager stays usable and can be released
  // again. It is set while _closing is still true, so get_or_create sees no gap between the two
  // flags.
  self.attr("_closed") = true;
}

Task<nb::object> aenter(nb::object self) { co_return self; }

// Returns None, so an exception from the body of the async with statement is not suppressed.
Task<void> aexit(nb::object self, nb::object, nb::object, nb::object) {
  co_await rt::coro::await_py(self.attr("release_resources")());
}

}  // namespace

void init_client_manager() {
  nb::module_ m = rt::py::define_module(
      kModule, "Shares provider clients between invokers and closes each of them once.");
  State& s = state();
  s.logger = companion_logger(kModule);
  s.weakref = rt::py::lookup("weakref.ref");
  m.attr("logger") = s.logger.object();
  m.attr("_PROVIDER_SEPARATOR") = nb::str(kProviderSeparator.data(), kProviderSeparator.size());

  nb::object managed = make_managed_client_protocol();
  // Must be set before the deferred build can run, because build_tracked_client reads it from the
  // module.
  m.attr("ManagedClient") = managed;
  rt::py::defer_module(m, &build_tracked_client);

  rt::py::ClassBuilder b("ClientManager", kModule);
  b.doc("A caller-owned tracker of the provider clients that invokers create: invokers "
        "given the same ClientConfig share a client per provider and connection identity, "
        "and releasing the manager closes every tracked client once.");
  b.method("__init__", &init, nb::arg("self"), "Initializes a new, empty ClientManager.");
  b.property("is_closing", [](nb::handle self) { return self.attr("_closing"); },
             "Whether a release is running.");
  b.property("is_closed", [](nb::handle self) { return self.attr("_closed"); },
             "Whether a release has closed every tracked client.");
  b.method("get_or_create", &get_or_create, nb::arg("self"), nb::arg("config"),
           nb::arg("factory"), nb::arg("identity"), nb::arg("model_id_log"), nb::kw_only(),
           nb::arg("provider").none() = nb::none(),
           "The tracked client for `config` and the provider, built by `factory` when none "
           "is live; a pair (client, tracked).");
  b.method("__aenter__", rt::coro::async_fn(b.qualname("__aenter__"), &aenter),
           nb::arg("self"));
  b.method("__aexit__", rt::coro::async_fn(b.qualname("__aexit__"), &aexit), nb::arg("self"),
           nb::arg("exc_type").none(), nb::arg("exc_val").none(), nb::arg("exc_tb").none());
  b.method("release_resources",
           rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes every tracked client, one after another.");
  b.method("_close_bucket", rt::coro::async_fn(b.qualname("_close_bucket"), &close_bucket),
           nb::arg("self"), nb::arg("bucket"));
  rt::py::property_types(b, {{"is_closing", "bool"}, {"is_closed", "bool"}});
  rt::py::method_types(b, "get_or_create",
                       {{"config", "ClientConfig"},
                        {"factory", "Callable[[], Any]"},
                        {"identity", "Mapping[str, Any]"},
                        {"provider", "str | None"},
                        {"return", "tuple[Any, bool]"}});
  rt::py::method_types(b, "__aenter__", {{"return", "Self"}});
  rt::py::method_types(b, "__aexit__",
                       {{"exc_type", "type[BaseException] | None"},
                        {"exc_val", "BaseException | None"},
                        {"exc_tb", "types.TracebackType | None"},
                        {"return", "None"}});
  rt::py::method_types(b, "release_resources", {{"return", "None"}});
  m.attr("ClientManager") = b.build();
  rt::py::set_all(m, {"ClientManager", "ManagedClient"});
}

}  // namespace inference::client_management
