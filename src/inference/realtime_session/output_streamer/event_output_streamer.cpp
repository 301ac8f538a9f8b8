// ravu_inference.realtime_session.output_streamer.event_output_streamer: republishes a
// realtime session's output as events of the companion package on the caller's emitter.
//
// Text becomes value events, each change of speaker announced by a transcription-start
// event; audio becomes events carrying the raw bytes; activities become ActivityEvents.
// Each streamer remembers the transcript it last announced itself, so two streamers of
// one session each emit their own start events; the session's console mode is still
// written for the other streamers that read it.
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Turns the events of a session into emitter events. The handler checks that the streamer is
// initialized, then picks the text or audio path by data type; the text path splits again by event
// type into speech and activity. Speech first passes through the start announcement, which
// compares the speaker with the one stored on the instance and emits a start event only when they
// differ. Steps call each other through Python attributes, so an override in a subclass takes
// effect. Module init must run first, since it fills the references that the methods compare
// against.
constexpr const char* kModule =
    "ravu_inference.realtime_session.output_streamer.event_output_streamer";
// Holds the event type last announced. ACTIVITY doubles as the value for no open transcript, so
// the next speech event gets a start event whoever speaks.
constexpr const char* kAnnounced = "_announced_mode";

using rt::coro::Task;

// The members without an initializer are filled by init_event_output_streamer; the others are
// looked up when the struct is first built.
struct Refs {
  rt::py::Immortal base;  // BaseOutputStreamer
  rt::py::Immortal cls;   // EventOutputStreamer
  rt::py::Immortal input, output, activity;  // RealtimeEventType members
  rt::py::Immortal text, audio;              // RealtimeDataType members
  rt::py::Immortal role_map;                 // ROLE_MAP
  rt::py::Immortal event = rt::py::lookup("ravu_core.event.schema.Event");
  rt::py::Immortal activity_record = rt::py::lookup("ravu_inference.schema.activity.Activity");
  rt::py::Immortal activity_event = rt::py::lookup("ravu_inference.schema.events.ActivityEvent");
};

Refs& refs() {
  static constinit rt::py::OnceValue<Refs> r{[] { return new Refs(); }};
  return *r;
}

// Awaits the emitter, so a caller continues only once the emit call has finished, which keeps a
// start event ahead of its text.
Task<void> emit(nb::object self, nb::object event) {
  co_await rt::coro::await_py(self.attr("event_emitter").attr("emit")(event));
}

void streamer_init(nb::handle self, nb::object event_emitter) {
  nb::setattr(self, "event_emitter", event_emitter);
}

Task<void> initialize(nb::object self, nb::object state) {
  co_await rt::coro::await_py(rt::py::super(*refs().cls, self).attr("initialize")(state));
  // Set after the base has accepted the state. Resetting it here makes a streamer that is
  // initialized again announce its first speaker anew.
  nb::setattr(self, kAnnounced, *refs().activity);
}

// Data types other than text and audio are dropped without an error, but only after the
// initialization check has passed.
Task<void> handle(nb::object self, nb::object event) {
  self.attr("_validate_initialization")();
  nb::object data_type = event.attr("data_type");
  if (equals(data_type, *refs().text))
    co_await rt::coro::await_py(self.attr("_handle_text_event")(event));
  else if (equals(data_type, *refs().audio))
    co_await rt::coro::await_py(self.attr("_handle_audio_event")(event));
}

// For input, input, output, activity, input, the emitted sequence is: user start, text, text,
// assistant start, text, activity event, user start, text. The activity closes the open
// transcript, which is why the last input is announced again.
Task<void> handle_text_event(nb::object self, nb::object event) {
  Refs& r = refs();
  nb::object type = event.attr("type");
  if (equals(type, *r.input) || equals(type, *r.output)) {
    // Must come before the value event, or listeners would get the text before learning who
    // speaks.
    co_await rt::coro::await_py(self.attr("_handle_transcription_start")(type));
    co_await emit(self, r.event(nb::arg("value") = event.attr("data")));
  } else if (equals(type, *r.activity)) {
    co_await rt::coro::await_py(self.attr("state").attr("set_console_mode")(*r.activity));
    nb::setattr(self, kAnnounced, *r.activity);
    // The metadata first, then the activity's kind, which wins over a "type" entry.
    PyObject* copy = PyDict_Copy(event.attr("metadata").ptr());
    // PyDict_Copy sets a Python error when the metadata is not a dict, None included.
    if (!copy) throw nb::python_error();
    // The copy is a new reference, so it is stolen rather than borrowed. Working on a copy keeps
    // the "type" entry written below out of the event's own metadata.
    nb::dict fields = nb::steal<nb::dict>(copy);
    fields["type"] = event.attr("data");
    nb::object activity = r.activity_record(**fields);
    co_await emit(self, r.activity_event.attr("from_activity")(nb::arg("activity") = activity));
  }
}

// Unlike text, audio carries its data type as value_type, which lets a listener tell the two
// apart. It neither reads nor changes the announced speaker, so audio between two pieces of one
// speaker's text causes no second start event.
Task<void> handle_audio_event(nb::object self, nb::object event) {
  co_await emit(self, refs().event(nb::arg("value") = event.attr("data"),
                                   nb::arg("value_type") = event.attr("data_type")));
}

Task<void> handle_transcription_start(nb::object self, nb::object event_type) {
  Refs& r = refs();
  // Compares with this streamer's own marker, not with the session's console mode, which another
  // streamer may already have changed.
  if (equals(nb::getattr(self, kAnnounced, nb::none()), event_type)) co_return;
  co_await rt::coro::await_py(self.attr("state").attr("set_console_mode")(event_type));
  // Stored before the emit is awaited, so text from the same speaker handled while that emit is
  // pending finds the speaker already announced.
  nb::setattr(self, kAnnounced, event_type);
  // Only INPUT and OUTPUT are keys; another type raises KeyError. The text path calls this method
  // for those two only.
  nb::object role = r.role_map.attr("__getitem__")(event_type);
  // INPUT gives "user_transcription_start" and OUTPUT gives "assistant_transcription_start".
  PyObject* start = PyUnicode_Concat(role.ptr(), nb::str("_transcription_start").ptr());
  if (!start) throw nb::python_error();
  co_await emit(self, r.event(nb::arg("type") = nb::steal(start)));
}

}  // namespace

void init_event_output_streamer(nb::module_& m) {
  Refs& r = refs();
  r.base = branch_attr("ravu_inference.realtime_session.output_streamer.output_streamer",
                       "BaseOutputStreamer");
  nb::object schema = nb::module_::import_("ravu_inference.realtime_session.schema.realtime_event");
  nb::object event_type = schema.attr("RealtimeEventType");
  nb::object data_type = schema.attr("RealtimeDataType");
  r.input = event_type.attr("INPUT");
  r.output = event_type.attr("OUTPUT");
  r.activity = event_type.attr("ACTIVITY");
  r.text = data_type.attr("TEXT");
  r.audio = data_type.attr("AUDIO");
  // Keyed by the enum members themselves, so an event's type can be used as the index directly.
  // ACTIVITY has no entry because it opens no transcript.
  nb::dict role_map;
  role_map[*r.input] = "user";
  role_map[*r.output] = "assistant";
  r.role_map = role_map;
  m.attr("ROLE_MAP") = role_map;
  rt::py::module_types(m, {{"ROLE_MAP", "dict[RealtimeEventType, str]"}});

  rt::py::ClassBuilder b("EventOutputStreamer", kModule);
  b.base(*r.base);
  b.doc("[BETA] An event output streamer that emits output events via an event emitter.");
  b.attr("_additional_message", nb::str("Output events will be emitted via the event emitter."));
  // A class-level default, so the marker can be read even before initialize has set it on the
  // instance.
  b.attr(kAnnounced, *r.activity);
  b.method("__init__", &streamer_init, nb::arg("self"), nb::arg("event_emitter").none());
  b.method("initialize", rt::coro::async_fn(b.qualname("initialize"), &initialize),
           nb::arg("self"), nb::arg("state").none(), nb::sig(kInitializeOutputSig),
           "Keeps the run's state, logs the start line and opens no transcript.");
  b.method("handle", rt::coro::async_fn(b.qualname("handle"), &handle), nb::arg("self"),
           nb::arg("event").none(), nb::sig(kHandleSig),
           "Emits the events of one text, activity or audio event.");
  b.method("_handle_text_event",
           rt::coro::async_fn(b.qualname("_handle_text_event"), &handle_text_event),
           nb::arg("self"), nb::arg("event").none());
  b.method("_handle_audio_event",
           rt::coro::async_fn(b.qualname("_handle_audio_event"), &handle_audio_event),
           nb::arg("self"), nb::arg("event").none());
  b.method("_handle_transcription_start",
           rt::coro::async_fn(b.qualname("_handle_transcription_start"),
                              &handle_transcription_start),
           nb::arg("self"), nb::arg("event_type").none());
  rt::py::method_types(b, "__init__", {{"event_emitter", "EventEmitter"}});
  for (const char* name : {"_handle_text_event", "_handle_audio_event"})
    rt::py::method_types(b, name, {{"event", "RealtimeEvent"}, {"return", "None"}});
  rt::py::method_types(b, "_handle_transcription_start",
                          {{"event_type", "RealtimeEventType"}, {"return", "None"}});
  // initialize needs this reference to find its parent method, so it is set before the class is
  // published in the module.
  r.cls = b.build();
  m.attr("EventOutputStreamer") = *r.cls;
  rt::py::set_all(m, {"EventOutputStreamer", "ROLE_MAP"});
}

}  // namespace inference::realtime_session
