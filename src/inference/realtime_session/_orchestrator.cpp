// ravu_inference.realtime_session._orchestrator: the run of one conversation that every
// provider's orchestrator shares. A provider supplies the send loop (and its receive and
// tool loops); the base initialises the streamers, starts the tasks, waits for the send
// task, and then, however the run ended, stops the tasks and closes every streamer. On a
// normal end the output loop first hands over what is already queued.

#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule = "ravu_inference.realtime_session._orchestrator";

using rt::coro::Task;

struct Refs {
  rt::py::Immortal wait = rt::py::lookup("asyncio.wait");
  rt::py::Immortal current_task = rt::py::lookup("asyncio.current_task");
  rt::py::Immortal cancelled = rt::py::lookup("asyncio.CancelledError");
  rt::py::Immortal activity, interruption, termination;
};

Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

// Put on the output queue after the last output of a normal end: the output loop
// returns when it takes it.
nb::handle end_of_output() {
  static constinit rt::py::Once marker{[] { return rt::py::lookup("builtins.object")(); }};
  return *marker;
}

void orchestrator_init(nb::handle self, nb::object connection, nb::object task_group,
                       nb::object input_queue, nb::object output_queue,
                       nb::object input_streamers, nb::object output_streamers, nb::object state,
                       nb::object logger) {
  nb::setattr(self, "connection", connection);
  nb::setattr(self, "task_group", task_group);
  nb::setattr(self, "input_queue", input_queue);
  nb::setattr(self, "output_queue", output_queue);
  nb::setattr(self, "input_streamers", input_streamers);
  nb::setattr(self, "output_streamers", output_streamers);
  nb::setattr(self, "state", state);
  nb::setattr(self, "_logger", logger);
}

// The loops started after the send task: the receive loop and the tool loop where the
// provider has them, and the output loop.
nb::list task_bodies(nb::handle self) {
  nb::list bodies;
  for (const char* name : {"_receive_model_output", "_stream_output", "_execute_tool_calling"}) {
    nb::object body = nb::getattr(self, name, nb::none());
    if (!body.is_none()) bodies.append(body);
  }
  return bodies;
}

// Cancels the tasks and waits until every one has ended. Their errors stay with the
// task group. A cancellation arriving meanwhile does not cut the wait short: no streamer
// may be closed while a task can still reach it. It is returned, to go on afterwards.
Task<nb::object> stop(nb::list tasks) {
  nb::object interrupted;
  for (nb::handle t : tasks) t.attr("cancel")();
  for (;;) {
    nb::list pending;
    for (nb::handle t : tasks)
      if (!nb::cast<bool>(t.attr("done")())) pending.append(t);
    if (pending.size() == 0) co_return interrupted;
    try {
      co_await rt::coro::await_py(refs().wait(pending));
    } catch (nb::python_error& e) {
      if (!e.matches(*refs().cancelled)) throw;
      interrupted = rt::py::error_value(e);
    }
  }
}

// Closes the streamers of `list` in order; a failing close does not keep the others
// open. The first failure is returned, the others are logged.
Task<nb::object> close_all(nb::object self, const char* list, nb::object first) {
  nb::object logger = self.attr("_logger");
  for (nb::handle streamer : snapshot(self.attr(list))) {
    nb::object failure;
    try {
      co_await rt::coro::await_py(streamer.attr("close")());
    } catch (nb::python_error& e) {
      failure = rt::py::error_value(e);
    }
    if (!failure.is_valid()) continue;
    if (!first.is_valid()) {
      first = failure;
    } else {
      nb::object text = nb::str(("Closing '" + class_name(streamer) + "' failed.").c_str());
      logger.attr("error")(text, nb::arg("exc_info") = failure);
    }
  }
  co_return first;
}

// The output loop (its task is `_output_task`, which the shared loop records) hands the
// events still queued to the streamers and returns; a cancellation meanwhile stops it and
// is returned. Its errors stay with the task group.
Task<nb::object> finish_output(nb::object self, nb::object task) {
  if (nb::cast<bool>(task.attr("done")())) co_return nb::object();
  nb::list tasks;
  tasks.append(task);
  self.attr("output_queue").attr("put_nowait")(end_of_output());
  nb::object interrupted;
  try {
    co_await rt::coro::await_py(refs().wait(tasks));
  } catch (nb::python_error& e) {
    if (!e.matches(*refs().cancelled)) throw;
    interrupted = rt::py::error_value(e);
  }
  if (interrupted.is_valid()) co_await stop(tasks);
  co_return interrupted;
}

// One input streamer's task: its `stream_input`, then `_input_ended(streamer)` once it
// has returned, so that a provider can mark the end of that input on the queue.
Task<void> stream_input(nb::object self, nb::object streamer) {
  co_await rt::coro::await_py(streamer.attr("stream_input")());
  self.attr("_input_ended")(streamer);
}

Task<void> start(nb::object self) {
  nb::object state = self.attr("state");
  nb::object input_queue = self.attr("input_queue");
  nb::object group = self.attr("task_group");
  nb::list inputs = snapshot(self.attr("input_streamers"));
  nb::list outputs = snapshot(self.attr("output_streamers"));
  nb::list tasks;
  nb::object failure;
  try {
    for (nb::handle s : inputs) co_await rt::coro::await_py(s.attr("initialize")(state, input_queue));
    for (nb::handle s : outputs) co_await rt::coro::await_py(s.attr("initialize")(state));
    nb::object send = group.attr("create_task")(self.attr("_send_model_input")());
    tasks.append(send);
    for (nb::handle body : snapshot(self.attr("_task_bodies")()))
      tasks.append(group.attr("create_task")(body()));
    for (nb::handle s : inputs) {
      std::string name = class_name(s) + ".stream_input";
      tasks.append(group.attr("create_task")(rt::coro::to_python(stream_input(self, nb::borrow(s)), name)));
    }
    co_await rt::coro::await_py(std::move(send));
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  // The conversation's own end: the send task ended as cancelled, nobody cancelling this.
  bool normal_end = failure.is_valid() &&
                    PyErr_GivenExceptionMatches(failure.ptr(), refs().cancelled.ptr()) &&
                    !cancelled_from_outside();
  // Tasks the provider started on its own (from connection callbacks) stop with the rest.
  try {
    for (nb::handle t : snapshot(self.attr("_take_started_tasks")())) tasks.append(t);
  } catch (nb::python_error& e) {
    if (!failure.is_valid()) failure = rt::py::error_value(e);
    normal_end = false;
  }
  // On a normal end the output loop stays until it has handed over what is queued.
  nb::object output = normal_end ? nb::getattr(self, "_output_task", nb::none()) : nb::none();
  nb::list others;
  for (nb::handle t : tasks)
    if (!t.is(output)) others.append(t);
  nb::object interrupted = co_await stop(others);
  if (interrupted.is_valid() && !output.is_none()) {
    nb::list rest;
    rest.append(output);
    co_await stop(rest);
    output = nb::none();
  }
  if (!failure.is_valid()) failure = interrupted;
  // An error of the run comes first; a failing close replaces only a cancellation.
  bool run_failed = failure.is_valid() &&
                    !PyErr_GivenExceptionMatches(failure.ptr(), refs().cancelled.ptr());
  nb::object reported = run_failed ? failure : nb::object();
  nb::object close_failure = co_await close_all(self, "input_streamers", std::move(reported));
  if (!output.is_none()) {
    nb::object cut = co_await finish_output(self, output);
    if (cut.is_valid()) failure = cut;
  }
  nb::setattr(self, "_output_task", nb::none());
  close_failure = co_await close_all(self, "output_streamers", std::move(close_failure));
  if (run_failed) raise_instance(failure);
  if (close_failure.is_valid()) raise_instance(close_failure);
  if (failure.is_valid()) raise_instance(failure);
}

nb::list no_started_tasks(nb::handle) { return nb::list(); }

void no_input_end(nb::handle, nb::handle) {}

}  // namespace

// The output loop: with `filtered`, while the interruption flag is set only activities
// pass, and the INTERRUPTION activity clears it. Each event reaches every live streamer
// in order.
Task<void> stream_output(nb::object self, bool filtered) {
  Refs& r = refs();
  nb::object queue = self.attr("output_queue");
  nb::object state = self.attr("state");
  // A copy: a dead streamer leaves this loop, not the list that is closed at the end.
  nb::list live = snapshot(self.attr("output_streamers"));
  nb::setattr(self, "_output_task", r.current_task());
  for (;;) {
    nb::object event = co_await rt::coro::await_py(queue.attr("get")());
    if (event.is(end_of_output())) co_return;
    if (filtered) {
      nb::object interrupted = co_await rt::coro::await_py(state.attr("get_interruption")());
      bool activity = equals(event.attr("type"), *r.activity);
      if (!activity && truthy(interrupted)) continue;
      if (activity && equals(event.attr("data"), *r.interruption))
        co_await rt::coro::await_py(state.attr("set_interruption")(false));
    }
    for (size_t i = 0; i < live.size();) {
      nb::object streamer = live[i];
      bool dead = false;
      try {
        co_await rt::coro::await_py(streamer.attr("handle")(event));
      } catch (nb::python_error& e) {
        // A handle that cancels itself loses only its own streamer.
        if (!e.matches(*r.cancelled) || cancelled_from_outside()) throw;
        dead = true;
      }
      if (!dead) {
        ++i;
        continue;
      }
      live.attr("pop")(i);
      self.attr("_logger").attr("warning")(nb::str(
          ("Output streamer '" + class_name(streamer) +
           "' was cancelled while handling an event; it receives no further events.")
              .c_str()));
    }
  }
}

namespace {

Task<void> filtered_output(nb::object self) { return stream_output(std::move(self), true); }

// The next input event for the model; the TERMINATION activity ends the send loop as
// cancelled, which is how a conversation ends normally.
Task<nb::object> next_input(nb::object self) {
  Refs& r = refs();
  nb::object event = co_await rt::coro::await_py(self.attr("input_queue").attr("get")());
  if (equals(event.attr("type"), *r.activity) && equals(event.attr("data"), *r.termination))
    raise_cancelled();
  co_return event;
}

}  // namespace

void init_orchestrator(nb::module_& m) {
  Refs& r = refs();
  nb::object schema = nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
  r.activity = schema.attr("RealtimeEventType").attr("ACTIVITY");
  r.interruption = schema.attr("RealtimeActivityType").attr("INTERRUPTION");
  r.termination = schema.attr("RealtimeActivityType").attr("TERMINATION");

  rt::py::ClassBuilder b("BaseRealtimeOrchestrator", kModule);
  b.doc("Runs one conversation over an open provider connection: initialises the streamers, "
        "runs the send task, the provider's loops and one task per input streamer in the task "
        "group, and closes every streamer when the send task ends.");
  b.method("__init__", &orchestrator_init, nb::arg("self"), nb::arg("connection").none(),
           nb::arg("task_group").none(), nb::arg("input_queue").none(),
           nb::arg("output_queue").none(), nb::arg("input_streamers").none(),
           nb::arg("output_streamers").none(), nb::arg("state").none(), nb::arg("logger").none());
  b.method("start", rt::coro::async_fn(b.qualname("start"), &start), nb::arg("self"),
           "Runs the conversation until the send task ends, then stops the other tasks and "
           "closes the input streamers, then the output streamers.");
  add_abstract_coroutine(b, "_send_model_input",
                         "Sends the input events to the model until a termination.", false);
  b.method("_task_bodies", &task_bodies, nb::arg("self"),
           "The loops started after the send task: `_receive_model_output`, `_stream_output` "
           "and `_execute_tool_calling`, each where the class has it.");
  b.method("_next_input", rt::coro::async_fn(b.qualname("_next_input"), &next_input),
           nb::arg("self"),
           "The next input event; CancelledError for the TERMINATION activity.");
  b.method("_take_started_tasks", &no_started_tasks, nb::arg("self"),
           "The tasks the provider started besides the loops, to stop with them; it starts "
           "none after this call.");
  b.method("_input_ended", &no_input_end, nb::arg("self"), nb::arg("streamer"),
           "Called when an input streamer's `stream_input` has returned, its events all "
           "queued; the base does nothing.");
  b.method("_stream_output", rt::coro::async_fn(b.qualname("_stream_output"), &filtered_output),
           nb::arg("self"), "Hands each output event to the output streamers, in order.");
  annotate_orchestrator(b, false);
  rt::py::method_types(b, "_next_input", {{"return", "RealtimeEvent"}});
  rt::py::method_types(b, "_take_started_tasks", {{"return", "list[asyncio.Task[Any]]"}});
  rt::py::method_types(b, "_input_ended", {{"streamer", "BaseInputStreamer"}});
  m.attr("BaseRealtimeOrchestrator") = b.build();
  rt::py::set_all(m, {"BaseRealtimeOrchestrator"});
}

}  // namespace inference::realtime_session
