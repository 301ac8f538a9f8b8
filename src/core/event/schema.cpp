// ravu_core.event.schema: the event record and its type, suffix and level texts.
#include <ctime>

#include "core/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

// After Python.h (through the headers above), as the datetime C API requires.
#include <datetime.h>

namespace core::event {
namespace {

// Creates the text constants of events and the record that uses them. init_schema loads the
// datetime API and publishes the enums first, then hands build_schema over for deferral; that
// builder reads the enums back from the module for the record's defaults. From then on utc_now
// stamps each event that is given no timestamp.
constexpr const char* kModule = "ravu_core.event.schema";

// datetime.now(timezone.utc), made through the datetime C API: every event is stamped.
nb::object utc_now() {
  timespec now{};
  std::tm t{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || !gmtime_r(&now.tv_sec, &t))
    rt::py::raise_value_error("The system clock cannot be read.");
  // The C calendar counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2.
  // Nanoseconds are cut to whole microseconds: 1999 becomes 1, and the largest result is 999999.
  PyObject* stamp = PyDateTimeAPI->DateTime_FromDateAndTime(
      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
      static_cast<int>(now.tv_nsec / 1000), PyDateTimeAPI->TimeZone_UTC, PyDateTimeAPI->DateTimeType);
  if (!stamp) throw nb::python_error();
  return nb::steal(stamp);
}

void build_schema(nb::module_& m) {
  namespace ty = rt::py::typing;
  // Both attributes must already be on the module, which is why init_schema sets them before it
  // defers this builder.
  nb::object type = m.attr("EventType"), level = m.attr("EventLevel");
  rt::records::RecordBuilder b("Event", kModule);
  b.doc("An event sent to an `EventEmitter`.");
  // `type` is declared as plain text and not as EventType, so a base joined to a suffix, such as
  // "thinking_start", also fits. The timestamp and the metadata come from factories, so each event
  // gets its own time and its own dict.
  b.field("id", ty::optional(ty::builtin("str")), nb::none())
      .field("value", ty::any(), nb::str(""))
      .field("value_type", ty::optional(ty::builtin("str")), nb::none())
      .field("level", level, level.attr("INFO"))
      .field("type", ty::builtin("str"), type.attr("RESPONSE"))
      .field_factory("timestamp", rt::py::lookup("datetime.datetime"), nb::cpp_function(&utc_now))
      .field_factory("metadata", ty::dict_of(ty::builtin("str"), ty::any()), ty::builtin("dict"));
  m.attr("Event") = b.build();
  rt::py::set_all(m, {"Event", "EventLevel", "EventType", "EventTypeSuffix"});
}

}  // namespace

void init_schema() {
  nb::module_ m = rt::py::define_module(kModule, "The event record and its constants.");
  // Fills the PyDateTimeAPI pointer that utc_now dereferences; on failure it stays null with a
  // Python error set, which is raised below.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw nb::python_error();
  nb::object type = rt::enums::make_str_enum(
      "EventType", kModule, "Base types of events.",
      {{"ACTIVITY", "activity"}, {"CODE", "code"}, {"RESPONSE", "response"},
       {"THINKING", "thinking"}});
  m.attr("EventType") = type;
  m.attr("EventTypeSuffix") = rt::enums::make_str_enum(
      "EventTypeSuffix", kModule, "Suffixes that name the start and end events of a block.",
      {{"START", "_start"}, {"END", "_end"}});
  nb::object level = rt::enums::make_str_enum(
      "EventLevel", kModule, "Severity of an event.",
      {{"DEBUG", "debug"}, {"INFO", "info"}, {"WARNING", "warning"}, {"ERROR", "error"}});
  m.attr("EventLevel") = level;

  rt::py::defer_module(m, &build_schema);
}

}  // namespace core::event
