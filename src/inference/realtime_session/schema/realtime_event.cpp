// ravu_inference.realtime_session.schema.realtime_event: the record that travels through
// the input and output queues of every realtime session, and its three enumerations.
#include <string>

#include "inference/realtime_session/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::realtime_session {
namespace {

constexpr const char* kModule = "ravu_inference.realtime_session.schema.realtime_event";

// The first four members are keyword names, ready as soon as the object exists. The enum members
// stay empty until init_realtime_event creates the enumerations and stores them here, so the
// factories depend on that function having run.
struct Names {
  rt::py::Immortal type = nb::str("type");
  rt::py::Immortal data = nb::str("data");
  rt::py::Immortal data_type = nb::str("data_type");
  rt::py::Immortal metadata = nb::str("metadata");
  rt::py::Immortal activity, input, output;  // RealtimeEventType members
  rt::py::Immortal audio, image;             // RealtimeDataType members
};

Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] { return new Names(); }};
  return *n;
}

// Validated construction of `cls` from the factory's fields. Metadata is passed on only
// when it holds something, so an empty or missing one gives the event a fresh mapping.
nb::object build(nb::handle cls, nb::handle type, nb::handle data, nb::handle data_type,
                 nb::handle metadata) {
  Names& n = names();
  nb::dict kwargs;
  kwargs[*n.type] = type;
  kwargs[*n.data] = data;
  // An invalid handle leaves the keyword out, and the record then applies its own default, TEXT.
  if (data_type.is_valid()) kwargs[*n.data_type] = data_type;
  if (truthy(metadata)) kwargs[*n.metadata] = metadata;
  return cls(**kwargs);
}

// The template arguments say which member of Names to read, not its value, because the enum
// members exist only at run time. For example, `input_audio(b"x")` runs with input and audio and
// calls the class with type INPUT, data b"x" and data_type AUDIO.
template <rt::py::Immortal Names::*Type, rt::py::Immortal Names::*DataType>
nb::object factory(nb::handle cls, nb::handle payload, nb::handle metadata) {
  Names& n = names();
  nb::handle data_type;
  // The discarded branch matters: with a null DataType there is no member to read, and the handle
  // stays invalid for build to skip.
  if constexpr (DataType != nullptr) data_type = (n.*DataType).get();
  return build(cls, (n.*Type).get(), payload, data_type, metadata);
}

// One row of the factory table. Each instantiation of the template has the same signature, so a
// plain function pointer holds it.
struct Factory {
  const char* name;
  const char* payload;
  const char* payload_type;
  nb::object (*fn)(nb::handle, nb::handle, nb::handle);
  const char* doc;
};

}  // namespace

// The order is fixed by use: the enumerations come first, then Names, which the factories read,
// then the record, whose field types and default refer to the enumerations. Module attributes are
// set last.
void init_realtime_event(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object event_type = rt::enums::make_str_enum(
      "RealtimeEventType", kModule,
      "[BETA] The side of the conversation an event belongs to, or that it is a control signal.",
      {{"ACTIVITY", "activity"}, {"INPUT", "input"}, {"OUTPUT", "output"}});
  nb::object data_type = rt::enums::make_str_enum(
      "RealtimeDataType", kModule, "[BETA] What the `data` of a realtime event holds.",
      {{"AUDIO", "audio"}, {"IMAGE", "image"}, {"TEXT", "text"}});
  nb::object activity_type = rt::enums::make_str_enum(
      "RealtimeActivityType", kModule,
      "[BETA] The activity kinds carried as the data of activity events.",
      {{"INTERRUPTION", "interruption"},
       {"TERMINATION", "termination"},
       {"TEXT_COMPLETE", "text_complete"},
       {"TOOL_CALL", "tool_call"},
       {"TOOL_CALL_COMPLETE", "tool_call_complete"}});
  Names& n = names();
  // TEXT and OUTPUT's siblings differ here: the event types are all kept, but TEXT is not, since
  // the record's default supplies it.
  n.activity = event_type.attr("ACTIVITY");
  n.input = event_type.attr("INPUT");
  n.output = event_type.attr("OUTPUT");
  n.audio = data_type.attr("AUDIO");
  n.image = data_type.attr("IMAGE");

  rt::records::RecordBuilder b("RealtimeEvent", kModule);
  b.doc("[BETA] An event of a realtime session: text, audio or an image of the user's or the "
        "model's side, or an activity (a control signal named by `data`).");
  // `type` and `data` have no default and must be given. `metadata` uses a factory so that events
  // do not share one dictionary.
  b.field("type", event_type)
      .field("data", ty::union_of({ty::builtin("str"), ty::builtin("bytes")}))
      .field("data_type", data_type, data_type.attr("TEXT"))
      .field_factory("metadata", ty::dict_of(ty::builtin("str"), ty::any()), ty::builtin("dict"));
  using N = Names;
  // The activity and text rows pass nullptr, so their events get the default data type; an
  // activity event therefore also reads as TEXT and is told apart by its `type`.
  const Factory factories[] = {
      {"activity", "activity", "str", &factory<&N::activity, nullptr>, "An activity event."},
      {"input_text", "text", "str", &factory<&N::input, nullptr>,
       "A text event of the user's side."},
      {"output_text", "text", "str", &factory<&N::output, nullptr>,
       "A text event of the model's side."},
      {"input_audio", "audio", "bytes", &factory<&N::input, &N::audio>,
       "An audio event of the user's side."},
      {"output_audio", "audio", "bytes", &factory<&N::output, &N::audio>,
       "An audio event of the model's side."},
      {"input_image", "image", "bytes", &factory<&N::input, &N::image>,
       "An image event of the user's side."},
      {"output_image", "image", "bytes", &factory<&N::output, &N::image>,
       "An image event of the model's side."},
  };
  for (const Factory& f : factories) {
    // For the input_audio row this gives "def input_audio(cls, audio: bytes, metadata:
    // Mapping[str, Any] | None = None) -> Self".
    std::string sig = std::string("def ") + f.name + "(cls, " + f.payload + ": " + f.payload_type +
                      ", metadata: Mapping[str, Any] | None = None) -> Self";
    // The payload argument admits None at the binding, which leaves the decision on it to the
    // record's constructor called in build.
    b.classmethod(f.name, f.fn, nb::arg("cls"), nb::arg(f.payload).none(),
                  nb::arg("metadata").none() = nb::none(), nb::sig(sig.c_str()), f.doc);
  }
  nb::object event = b.build();

  m.attr("RealtimeEventType") = event_type;
  m.attr("RealtimeDataType") = data_type;
  m.attr("RealtimeActivityType") = activity_type;
  m.attr("RealtimeEvent") = event;
  rt::py::set_all(m, {"RealtimeActivityType", "RealtimeDataType", "RealtimeEvent",
                      "RealtimeEventType"});
}

}  // namespace inference::realtime_session
