// ravu_inference.realtime_session.realtime_session: the base of every realtime session.
// `start` validates and defaults the streamer lists, makes the run's state and runs the
// provider's `_start` under the companion package's retry, one attempt at a time.
#include "inference/attempts.h"
#include "inference/_providers/provider_errors.h"
#include "inference/exceptions/exceptions.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/refusal.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule = "ravu_inference.realtime_session.realtime_session";

using rt::coro::Task;

struct Refs {
  rt::py::Immortal module;
  rt::py::Immortal current_task = rt::py::lookup("asyncio.current_task");
  rt::py::Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
};

Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

// Names the module binds as a Python module would with `from ... import ...`; read at
// each call.
nb::object module_name(const char* name) { return refs().module.attr(name); }

void session_init(nb::handle self, nb::object retry_config) {
  nb::setattr(self, "_logger", module_logger(kModule));
  nb::setattr(self, "retry_config",
              truthy(retry_config) ? retry_config
                    : module_name("RetryConfig")(
                          nb::arg("timeout") = module_name("REALTIME_SESSION_DEFAULT_TIMEOUT")));
}

void validate_streamers(nb::handle, nb::object streamers) {
  if (equals(streamers, nb::list())) rt::py::raise_value_error("IO streamers cannot be empty.");
}

nb::object or_default(nb::handle streamers, const char* default_class) {
  if (truthy(streamers)) return nb::borrow(streamers);
  nb::list list;
  list.append(module_name(default_class)());
  return list;
}

Task<void> start(nb::object self, nb::object input_streamers, nb::object output_streamers) {
  self.attr("_validate_streamers")(input_streamers);
  self.attr("_validate_streamers")(output_streamers);
  nb::object inputs = or_default(input_streamers, "KeyboardInputStreamer");
  nb::object outputs = or_default(output_streamers, "ConsoleOutputStreamer");
  nb::object state = module_name("RealtimeState")();
  auto run = attempts::run(module_name("retry"), self.attr("_run_attempt"),
                           nb::make_tuple(inputs, outputs, state), self.attr("retry_config"));
  co_await std::move(run);
}

bool closed_with(nb::handle frame, long code) {
  return !frame.is_none() && nb::getattr(frame, "code", nb::none()).equal(nb::int_(code));
}

// The invoker error of a connection closed with 1009 (message too big), found in
// `error` or inside its exception groups, or an invalid object. Our side closing it is
// the client's refusal of a received message over its limit (the websocket wrapper marks
// it with the limit); the provider closing it refused a message of ours.
nb::object oversized_close(nb::handle error, nb::handle class_name, int depth = 0) {
  static constinit rt::py::Once closed_error{
      [] { return rt::py::lookup("websockets.exceptions.ConnectionClosedError"); }};
  using exceptions::Kind;
  if (depth > 4 || !PyExceptionInstance_Check(error.ptr())) return nb::object();
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_BaseExceptionGroup)) {
    for (nb::handle e : error.attr("exceptions"))
      if (nb::object found = oversized_close(e, class_name, depth + 1); found.is_valid()) return found;
    return nb::object();
  }
  if (rt::py::find_refusal(error).is_valid()) return exceptions::providers::own_failure(error, class_name);
  if (!PyErr_GivenExceptionMatches(error.ptr(), closed_error.get().ptr())) return nb::object();
  nb::object sent = nb::getattr(error, "sent", nb::none());
  nb::object rcvd = nb::getattr(error, "rcvd", nb::none());
  bool echoed = nb::getattr(error, "rcvd_then_sent", nb::none()).is(Py_True);
  std::string name = nb::cast<std::string>(nb::str(class_name));
  if (closed_with(sent, 1009) && !echoed)
    return exceptions::make_error(
        Kind::InvokerRuntime, name,
        "The client closed the realtime connection with code 1009: a received message passed its size "
        "limit (" + rt::py::str(sent.attr("reason")) + "), and asking again meets the same limit.",
        nb::handle(), error);
  if (closed_with(rcvd, 1009) && (sent.is_none() || echoed))
    return exceptions::make_error(
        Kind::ProviderInvalidArgs, name,
        "The provider closed the realtime connection with code 1009 (message too big): a message sent "
        "to it is larger than it takes (" + rt::py::str(rcvd.attr("reason")) + ").",
        nb::handle(), error);
  return nb::object();
}

// One attempt: starts with termination clear (the other fields of the state carry
// over). A cancellation out of `_start` is the run's own end only when nobody is
// cancelling this task; the caller's cancellation and the retry's time limit go on. A
// connection closed as a message was too big ends the attempt with an invoker error, the
// task group's exception group as its cause.
Task<void> run_attempt(nb::object self, nb::object inputs, nb::object outputs, nb::object state) {
  state.attr("_clear_terminated")();
  nb::object failure;
  try {
    co_await rt::coro::await_py(self.attr("_start")(inputs, outputs, state));
  } catch (nb::python_error& e) {
    if (e.matches(*refs().cancelled)) {
      if (nb::cast<long>(refs().current_task().attr("cancelling")()) > 0) throw;
    } else {
      failure = rt::py::error_value(e);
    }
  }
  if (!failure.is_valid()) co_return;
  nb::object resolved = oversized_close(failure, self.type().attr("__name__"));
  if (resolved.is_valid()) PyException_SetCause(resolved.ptr(), failure.inc_ref().ptr());
  nb::object error = resolved.is_valid() ? resolved : failure;
  // The client's own limit ends the run: asking again meets it again.
  if (attempts::is_final(error)) attempts::raise_final(error);
  exceptions::raise_instance(error);
}

Task<void> abstract_start(nb::object, nb::object, nb::object, nb::object) {
  return not_implemented();
}

}  // namespace

void init_realtime_session(nb::module_& m) {
  refs().module = m;
  rt::py::reexport(m, nb::module_::import_("ravu_core.retry"), {"RetryConfig", "retry"});
  rt::py::reexport(m, nb::module_::import_("ravu_inference.constants"),
                   {"REALTIME_SESSION_DEFAULT_TIMEOUT"});
  rt::py::reexport(m, nb::module_::import_("ravu_inference.realtime_session.input_streamer"),
                   {"KeyboardInputStreamer"});
  rt::py::reexport(m, nb::module_::import_("ravu_inference.realtime_session.output_streamer"),
                   {"ConsoleOutputStreamer"});
  rt::py::reexport(m, nb::module_::import_("ravu_inference.realtime_session.schema"),
                   {"RealtimeState"});

  rt::py::ClassBuilder b("BaseRealtimeSession", kModule);
  b.doc("[BETA] A base class for realtime session modules.");
  b.method("__init__", &session_init, nb::arg("self"), nb::arg("retry_config").none() = nb::none());
  b.method("start", rt::coro::async_fn(b.qualname("start"), &start), nb::arg("self"),
           nb::arg("input_streamers").none() = nb::none(),
           nb::arg("output_streamers").none() = nb::none(),
           "Runs one conversation: the keyboard and the console unless streamers are given.");
  b.method("_start", rt::coro::async_fn(b.qualname("_start"), &abstract_start), nb::arg("self"),
           nb::arg("input_streamers").none(), nb::arg("output_streamers").none(),
           nb::arg("state").none(), "Runs one attempt of the conversation with the provider.");
  b.mark_abstract("_start");
  b.method("_validate_streamers", &validate_streamers, nb::arg("self"),
           nb::arg("streamers").none(), "Refuses an empty streamer list.");
  b.method("_run_attempt", rt::coro::async_fn(b.qualname("_run_attempt"), &run_attempt),
           nb::arg("self"), nb::arg("input_streamers").none(), nb::arg("output_streamers").none(),
           nb::arg("state").none());
  rt::py::method_types(b, "__init__", {{"retry_config", "RetryConfig | None"}});
  rt::py::method_types(b, "start",
                          {{"input_streamers", "Sequence[BaseInputStreamer] | None"},
                           {"output_streamers", "Sequence[BaseOutputStreamer] | None"},
                           {"return", "None"}});
  annotate_session_run(b, "_start");
  annotate_session_run(b, "_run_attempt");
  m.attr("BaseRealtimeSession") = b.build();
  rt::py::set_all(m, {"BaseRealtimeSession"});
}

}  // namespace inference::realtime_session
