// ravu_core.event.event_emitter: delivers events to handlers, in order.
#include "core/awaitable.h"
#include "core/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace core::event {
namespace {

// Implements an emitter whose working state is the `handlers` list on the Python object. The
// constructor checks and stores the handlers; emit then passes the same event object to one after
// another, finishing each before it calls the next. The print variant goes through the same
// constructor with a single handler.
constexpr const char* kModule = "ravu_core.event.event_emitter";

void emitter_init(nb::handle self, nb::object handlers) {
  // A new list each time, so later changes to the caller's sequence do not reach the emitter. None
  // gives an empty list, and emit then does nothing.
  nb::list list;
  if (!handlers.is_none())
    for (nb::handle h : handlers) {
      if (!PyCallable_Check(h.ptr())) rt::py::raise_type_error("An event handler must be callable.");
      list.append(h);
    }
  self.attr("handlers") = list;
}

void print_event(nb::handle event) {
  static constinit rt::py::Once print{[] { return rt::py::lookup("builtins.print"); }};
  nb::str line((rt::py::str(event.attr("type")) + ": " + rt::py::str(event.attr("value"))).c_str());
  // Flushed so that the line shows at once even when the output is buffered.
  print(line, nb::arg("flush") = true);
}

// Handlers run one after another, each awaited when async; the first failure stops the
// delivery and reaches the caller.
rt::coro::Task<void> emit(nb::object self, nb::object event) {
  static constinit rt::py::Once name{[] { return nb::steal(PyUnicode_InternFromString("handlers")); }};
  nb::object handlers = nb::getattr(self, name.get());
  // The list macros below need a real list, so a tuple or other iterable assigned to `handlers` is
  // copied first.
  if (!PyList_CheckExact(handlers.ptr())) handlers = nb::list(handlers);
  // The list itself, by position, as `for handler in self.handlers` reads it: no copy
  // per event.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.ptr()); ++i) {
    // The macro gives a borrowed reference; owning it keeps the handler alive if it is removed
    // from the list while the coroutine is suspended.
    nb::object handler = nb::borrow(PyList_GET_ITEM(handlers.ptr(), i));
    co_await resolve(handler(event));
  }
}

nb::object with_print_handler(nb::handle cls) {
  nb::list handlers;
  handlers.append(nb::cpp_function(&print_event, nb::arg("event")));
  // Built through `cls`, so a subclass gets an instance of its own type.
  return cls(handlers);
}

}  // namespace

void init_event_emitter() {
  nb::module_ m = rt::py::define_module(kModule, "The event emitter.");
  rt::py::ClassBuilder b("EventEmitter", kModule);
  b.doc("Delivers each emitted event to its handlers (sync or async callables), in order.");
  b.method("__init__", &emitter_init, nb::arg("self"), nb::arg("handlers") = nb::none(),
           nb::sig("def __init__(self, handlers: Sequence[Callable[[Event], Any]] | None = None) "
                   "-> None"));
  b.method("emit", rt::coro::async_fn(b.qualname("emit"), &emit), nb::arg("self"),
           nb::arg("event"), nb::sig("def emit(self, event: Event) -> None"), "Delivers `event` to each handler in order.");
  b.classmethod("with_print_handler", &with_print_handler, nb::arg("cls"),
                nb::sig("def with_print_handler(cls) -> Self"),
                "An emitter whose one handler prints each event to the console.");
  m.attr("EventEmitter") = b.build();
  rt::py::set_all(m, {"EventEmitter"});
}

}  // namespace core::event
