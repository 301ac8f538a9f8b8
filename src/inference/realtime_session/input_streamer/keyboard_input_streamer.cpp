// ravu_inference.realtime_session.input_streamer.keyboard_input_streamer: the default
// input of a realtime session. Each typed non-blank line becomes a user text event; the
// quit command, or the end of input, ends the conversation.
#include <optional>

#include "inference/realtime_session/input_streamer/console_reader.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Turns console lines into queue events by racing two tasks for each line: one reads from the
// console reader, the other waits for the run's termination. `stream_input` loops over that race,
// skips blank lines and queues the rest. Quitting, end of input and outside termination all leave
// the loop as CancelledError, so that is the normal way for this coroutine to end. `initialize`
// must run first, since it creates the reader in `_session`; `close` cancels a read still waiting
// on it.
constexpr const char* kModule =
    "ravu_inference.realtime_session.input_streamer.keyboard_input_streamer";
constexpr const char* kDefaultQuitCmd = "/quit";

using rt::coro::Task;

// Filled by the init function. `cls` has to be set before an instance is initialized, because
// `initialize` uses it to find the base method.
struct Refs {
  rt::py::Immortal base;         // BaseInputStreamer
  rt::py::Immortal cls;          // KeyboardInputStreamer
  rt::py::Immortal reader;       // _ConsoleReader
  rt::py::Immortal event;        // RealtimeEvent
  rt::py::Immortal termination;  // RealtimeActivityType.TERMINATION
};

Refs& refs() {
  static Refs* r = new Refs();
  return *r;
}

struct Asyncio {
  rt::py::Immortal create_task = rt::py::lookup("asyncio.create_task");
  rt::py::Immortal wait = rt::py::lookup("asyncio.wait");
  rt::py::Immortal first_completed = rt::py::lookup("asyncio.FIRST_COMPLETED");
};

// Looked up on first use rather than at module set-up, then kept for the life of the process.
const Asyncio& aio() {
  static constinit rt::py::OnceValue<Asyncio> a{[] { return new Asyncio(); }};
  return *a;
}

void keyboard_init(nb::handle self, nb::object quit_cmd, nb::object fd) {
  nb::setattr(self, "quit_cmd", quit_cmd);
  // The descriptor is the tests' seam (a pipe, a pseudo-terminal); standard input otherwise.
  if (!fd.is_none()) nb::setattr(self, "_fd", fd);
}

Task<void> initialize(nb::object self, nb::object state, nb::object input_queue) {
  // The base goes first, so the state and queue are in place before a reader exists.
  co_await rt::coro::await_py(
      rt::py::super(*refs().cls, self).attr("initialize")(state, input_queue));
  // Creating the reader touches nothing: the descriptor is watched only while a read waits.
  nb::setattr(self, "_session", refs().reader(self.attr("_fd")));
}

// Cancels the tasks and waits for their end, whatever each ends with.
Task<void> cancel_and_wait(nb::list tasks) {
  for (nb::handle t : tasks) t.attr("cancel")();
  // `asyncio.wait` does not raise what the tasks end with, so a failed or cancelled task cannot
  // break the clean-up. It rejects an empty collection; the callers here pass one or two tasks.
  co_await rt::coro::await_py(aio().wait(tasks));
}

// Runs one round of the race. Whichever task finishes first, the other is cancelled and awaited
// before this returns or raises, because the reader refuses a second read while one is pending.
Task<nb::object> read_with_termination_check(nb::object self) {
  nb::object state = self.attr("state");
  nb::object input_task = aio().create_task(self.attr("_session").attr("read")());
  nb::object termination_task = aio().create_task(state.attr("wait_terminated")());
  nb::list both;
  both.append(input_task);
  both.append(termination_task);

  // The error is kept because the clean-up has to be awaited, which C++ does not allow inside the
  // catch handler.
  std::optional<nb::python_error> outside;
  nb::object done;
  try {
    nb::object finished = co_await rt::coro::await_py(
        aio().wait(both, nb::arg("return_when") = *aio().first_completed));
    // `asyncio.wait` returns a pair of sets, done and pending; only the first is needed, since
    // both tasks are known here.
    done = nb::borrow<nb::tuple>(finished)[0];
  } catch (nb::python_error& e) {
    outside.emplace(std::move(e));
  }
  // When `asyncio.wait` is itself cancelled it leaves its tasks running, so both must be cancelled
  // by hand.
  if (outside) {
    // Cancelled from outside: no read may stay pending behind us.
    co_await cancel_and_wait(both);
    throw std::move(*outside);
  }

  nb::list other;
  if (PySet_Contains(done.ptr(), termination_task.ptr()) == 1) {
    // Termination wins, even over a line typed at the same moment.
    other.append(input_task);
    co_await cancel_and_wait(other);
    raise_cancelled();
  }
  // A new termination task is made for each line; without this, each line typed would leave one
  // more task waiting.
  other.append(termination_task);
  co_await cancel_and_wait(other);

  // This happens when `close` cancels the reader's pending future: the run is marked terminated
  // and the caller sees a cancellation. The test must come before `exception()`, which raises on a
  // cancelled task instead of returning.
  if (nb::cast<bool>(input_task.attr("cancelled")())) {
    state.attr("set_terminated")();
    raise_cancelled();
  }
  nb::object error = input_task.attr("exception")();
  if (error.is_none()) co_return input_task.attr("result")();
  // The end of input ends the conversation as the quit command does (in stream_input).
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_EOFError) ||
      !PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception))
    raise_instance(error);
  // Reached for ordinary errors such as a failed descriptor read. The run is ended first, as no
  // further input can arrive, and the error goes out wrapped.
  state.attr("set_terminated")();
  rt::py::raise_from(PyExc_RuntimeError, "Failed to read keyboard input: " + rt::py::str(error),
                     error);
}

bool is_quit(nb::handle line, nb::handle quit_cmd) {
  // Case is ignored but spaces are not: "/QUIT" matches "/quit", while "/quit " with a trailing
  // space is sent as a message.
  return equals(line.attr("lower")(), quit_cmd.attr("lower")());
}

bool is_blank(nb::handle line) { return !truthy(line.attr("strip")()); }

Task<void> stream_input(nb::object self) {
  nb::object quit_cmd = self.attr("quit_cmd");
  self.attr("_logger").attr("info")(
      nb::str(("Type '" + rt::py::str(quit_cmd) + "' to end the conversation.").c_str()));
  self.attr("_validate_initialization")();
  nb::object queue = self.attr("input_queue");
  nb::object event_cls = nb::borrow(*refs().event);
  for (;;) {
    // Records the end of input so that the `put` can be awaited outside the catch handler. `line`
    // is then still unset, which is why the tests below look at `ended` first.
    bool ended = false;
    nb::object line;
    try {
      line = co_await rt::coro::await_py(self.attr("_read_input_with_termination_check")());
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_EOFError)) throw;
      ended = true;
    }
    if (!ended && is_blank(line)) continue;
    if (ended || is_quit(line, quit_cmd)) {
      // The activity is queued before the run is marked terminated, so a task woken by the
      // termination signal runs after it has been put on the queue.
      co_await rt::coro::await_py(
          queue.attr("put")(event_cls.attr("activity")(*refs().termination)));
      self.attr("state").attr("set_terminated")();
      raise_cancelled();
    }
    // The line is queued as typed, with its leading and trailing spaces; stripping serves only the
    // blank test.
    co_await rt::coro::await_py(queue.attr("put")(event_cls.attr("input_text")(line)));
  }
}

Task<void> close(nb::object self) {
  nb::object reader = self.attr("_session");
  // Cleared before the cancel, so a second `close` finds None and does nothing.
  nb::setattr(self, "_session", nb::none());
  if (!reader.is_none()) reader.attr("cancel")();
  co_return;
}

}  // namespace

void init_keyboard_input_streamer(nb::module_& m) {
  Refs& r = refs();
  r.base = branch_attr("ravu_inference.realtime_session.input_streamer.input_streamer",
                       "BaseInputStreamer");
  nb::object event_module =
      nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
  r.event = event_module.attr("RealtimeEvent");
  r.termination = event_module.attr("RealtimeActivityType").attr("TERMINATION");
  // Must come before the next line, which takes the reader class from the module attribute set
  // here.
  bind_console_reader(m);
  r.reader = m.attr("_ConsoleReader");
  m.attr("DEFAULT_QUIT_CMD") = nb::str(kDefaultQuitCmd);

  rt::py::ClassBuilder b("KeyboardInputStreamer", kModule);
  b.base(*r.base);
  b.doc("[BETA] A keyboard input streamer that reads the input text from the keyboard.");
  b.attr("_additional_message", nb::str("Type and press Enter to send a message."));
  b.attr("_session", nb::none());
  // Descriptor 0 is standard input.
  b.attr("_fd", nb::int_(0));
  b.method("__init__", &keyboard_init, nb::arg("self"), nb::arg("quit_cmd").none() = kDefaultQuitCmd,
           nb::kw_only(), nb::arg("_fd").none() = nb::none());
  b.method("initialize", rt::coro::async_fn(b.qualname("initialize"), &initialize),
           nb::arg("self"), nb::arg("state").none(), nb::arg("input_queue").none(),
           nb::sig(kInitializeInputSig),
           "Keeps the run's state and queue, logs the start line and makes a new line reader.");
  b.method("stream_input", rt::coro::async_fn(b.qualname("stream_input"), &stream_input),
           nb::arg("self"), nb::sig(kStreamInputSig),
           "Queues each typed non-blank line as user text until the quit command or the end "
           "of input, which queue a termination activity.");
  b.method("_read_input_with_termination_check",
           rt::coro::async_fn(b.qualname("_read_input_with_termination_check"),
                              &read_with_termination_check),
           nb::arg("self"), "One line, read while watching the run's termination signal.");
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig),
           "Drops the line reader, cancelling a read still pending on it.");
  rt::py::method_types(b, "__init__", {{"quit_cmd", "str"}, {"_fd", "int | None"}});
  r.cls = b.build();
  m.attr("KeyboardInputStreamer") = *r.cls;
  rt::py::set_all(m, {"DEFAULT_QUIT_CMD", "KeyboardInputStreamer"});
}

}  // namespace inference::realtime_session
