// ravu_inference.realtime_session.schema.realtime_state: the mutable state one realtime
// run shares between its orchestrator, its tasks and every streamer.
//
// Each field has an asyncio lock of its own, held for exactly one read or one store.
// A free asyncio lock is taken without suspending and nothing suspends while holding
// one, so every accessor completes without yielding to the loop: on the session's loop
// it is an atomic read or store. The locks do not protect against other threads.
#include "inference/realtime_session/modules.h"
#include "rt/coro/lock.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule = "ravu_inference.realtime_session.schema.realtime_state";
constexpr const char* kTerminated = "_terminated_event";

using rt::coro::Task;

struct Field {
  const char* name;
  const char* lock;
  const char* setter;
  const char* getter;
  const char* what;
  const char* type;  // annotation text of the value
};

constexpr Field kFields[] = {
    {"interruption", "_interruption_lock", "set_interruption", "get_interruption",
     "whether an interruption is active", "bool"},
    {"console_mode", "_console_mode_lock", "set_console_mode", "get_console_mode",
     "whose transcript the console shows", "RealtimeEventType"},
    {"session_handler", "_session_handler_lock", "set_session_handler", "get_session_handler",
     "the provider's handle of the live session", "Any"},
};

nb::object private_member(nb::handle self, const char* name) {
  nb::object value = rt::records::private_get(self, name);
  if (!value.is_valid()) {
    PyErr_Format(PyExc_AttributeError, "%s has no %s", Py_TYPE(self.ptr())->tp_name, name);
    throw nb::python_error();
  }
  return value;
}

template <size_t I>
Task<void> set_value(nb::object self, nb::object value) {
  auto held = co_await rt::coro::acquire(private_member(self, kFields[I].lock));
  nb::setattr(self, kFields[I].name, value);
}

template <size_t I>
Task<nb::object> get_value(nb::object self) {
  auto held = co_await rt::coro::acquire(private_member(self, kFields[I].lock));
  co_return nb::getattr(self, kFields[I].name);
}

void set_terminated(nb::handle self) { private_member(self, kTerminated).attr("set")(); }

bool get_terminated(nb::handle self) {
  return nb::cast<bool>(private_member(self, kTerminated).attr("is_set")());
}

Task<void> wait_terminated(nb::object self) {
  co_await rt::coro::await_py(private_member(self, kTerminated).attr("wait")());
}

// Each attempt of a run starts running again; the other fields carry over.
void clear_terminated(nb::handle self) { private_member(self, kTerminated).attr("clear")(); }

template <size_t I>
void add_accessors(rt::records::RecordBuilder& b) {
  const Field& f = kFields[I];
  std::string set_doc = std::string("Stores ") + f.what + " under its lock.";
  std::string get_doc = std::string("Reads ") + f.what + " under its lock.";
  std::string set_sig = std::string("def ") + f.setter + "(self, value: " + f.type + ") -> None";
  std::string get_sig = std::string("def ") + f.getter + "(self) -> " + f.type;
  b.method(f.setter, rt::coro::async_fn(b.qualname(f.setter), &set_value<I>), nb::arg("self"),
           nb::arg("value").none(), nb::sig(set_sig.c_str()), set_doc.c_str());
  b.method(f.getter, rt::coro::async_fn(b.qualname(f.getter), &get_value<I>), nb::arg("self"),
           nb::sig(get_sig.c_str()), get_doc.c_str());
}

}  // namespace

void init_realtime_state(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object event_type =
      branch_attr("ravu_inference.realtime_session.schema.realtime_event", "RealtimeEventType");
  nb::object lock = rt::py::lookup("asyncio.Lock");
  nb::object event = rt::py::lookup("asyncio.Event");

  rt::records::RecordBuilder b("RealtimeState", kModule);
  b.doc("[BETA] The state shared by one realtime session run: the interruption flag, the "
        "console mode, the provider's session handle and the one-way termination signal. "
        "Each field is read and stored under its own asyncio lock; the accessors are safe "
        "among the coroutines of the session's loop, not from other threads.");
  b.field("interruption", ty::builtin("bool"), nb::bool_(false))
      .field("console_mode", event_type, event_type.attr("ACTIVITY"))
      .field("session_handler", ty::any(), nb::none());
  for (const Field& f : kFields) b.private_factory(f.lock, lock);
  b.private_factory(kTerminated, event);
  add_accessors<0>(b);
  add_accessors<1>(b);
  add_accessors<2>(b);
  b.method("set_terminated", &set_terminated, nb::arg("self"),
           "Signals termination and releases every waiter; it stays set for good.");
  b.method("get_terminated", &get_terminated, nb::arg("self"),
           "Whether termination has been signalled.");
  b.method("wait_terminated", rt::coro::async_fn(b.qualname("wait_terminated"), &wait_terminated),
           nb::arg("self"), nb::sig("def wait_terminated(self) -> None"),
           "Returns once termination has been signalled.");
  b.method("_clear_terminated", &clear_terminated, nb::arg("self"));
  m.attr("RealtimeState") = b.build();
  rt::py::set_all(m, {"RealtimeState"});
}

}  // namespace inference::realtime_session
