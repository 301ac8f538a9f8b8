// ravu_inference.realtime_session.output_streamer.console_output_streamer: the default
// output of a realtime session: an event streamer whose emitter prints, narrowed to text.
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Builds ConsoleOutputStreamer, which narrows the event streamer in two places. Its constructor
// makes an emitter with a print handler instead of taking one from the caller, and its handler
// passes on text-typed events only. What happens to such an event afterwards is decided by the
// inherited methods. The module's init function has to fill the shared references before an
// instance is made, because the constructor and the handler both read them.
constexpr const char* kModule =
    "ravu_inference.realtime_session.output_streamer.console_output_streamer";

using rt::coro::Task;

struct Refs {
  rt::py::Immortal cls;  // ConsoleOutputStreamer
  rt::py::Immortal text;
  rt::py::Immortal emitter = rt::py::lookup("ravu_core.event.event_emitter.EventEmitter");
};

Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

void console_init(nb::handle self) {
  nb::object emitter = refs().emitter.attr("with_print_handler")();
  // The class is named explicitly: looking up the parent from the type of self would find this
  // same method again in a subclass and recurse.
  rt::py::super(*refs().cls, self).attr("__init__")(emitter);
}

Task<void> handle(nb::object self, nb::object event) {
  self.attr("_validate_initialization")();
  // The test is on data_type, not type, so an activity marked as text passes too.
  if (equals(event.attr("data_type"), *refs().text)) co_await rt::coro::await_py(self.attr("_handle_text_event")(event));
}

}  // namespace

void init_console_output_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object base = branch_attr(
      "ravu_inference.realtime_session.output_streamer.event_output_streamer", "EventOutputStreamer");
  r.text = branch_attr("ravu_inference.realtime_session.schema.realtime_event", "RealtimeDataType")
               .attr("TEXT");
  rt::py::ClassBuilder b("ConsoleOutputStreamer", kModule);
  b.base(base);
  b.doc("[BETA] An output streamer that prints transcriptions and activities to the console.");
  b.attr("_additional_message", nb::str("Transcriptions will be printed to the console."));
  b.method("__init__", &console_init, nb::arg("self"));
  b.method("handle", rt::coro::async_fn(b.qualname("handle"), &handle), nb::arg("self"),
           nb::arg("event").none(), nb::sig(kHandleSig),
           "Prints one text or activity event; drops audio and images.");
  r.cls = b.build();
  m.attr("ConsoleOutputStreamer") = *r.cls;
  rt::py::set_all(m, {"ConsoleOutputStreamer"});
}

}  // namespace inference::realtime_session
