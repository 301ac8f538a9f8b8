// ravu_inference.realtime_session: the realtime branch. Nothing of it loads with the
// package root; each module is created when it is first imported.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference/realtime_session/modules.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

// Registers the realtime package and its modules for creation on first import, and holds the small
// helpers that the branch shares. `init_package` hands over names and initialisers without running
// them; the package's own initialiser later imports the session modules and binds their classes.
// `define_streamer_package` follows the same pattern for a package of streamers. Where a helper
// calls the C API directly, it turns a failure into a C++ exception, so callers need no check of
// their own. `yield_once` awaits `asyncio.sleep(0)`, which gives other ready tasks one turn of the
// event loop.
rt::coro::Task<void> yield_once() {
  static constinit rt::py::Once sleep{[] { return rt::py::lookup("asyncio.sleep"); }};
  co_await rt::coro::await_py(sleep(0));
}

nb::object module_logger(const char* module) {
  // The manager is looked up on first use and then kept, while the logger is requested again on
  // each call.
  static constinit rt::py::Once manager{
      [] { return rt::py::lookup("ravu_core.utils.logger_manager.LoggerManager"); }};
  return manager().attr("get_logger")(module);
}

std::string class_name(nb::handle obj) {
  // The type is a borrowed reference, held by the object itself, so the handle must not release
  // it. `__name__` carries no module path.
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  return nb::cast<std::string>(cls.attr("__name__"));
}

// Never returns: it ends in a throw with an AttributeError set. For an instance of
// `XAIRealtimeSession` the message reads "'XAIRealtimeSession' is not initialized."
void raise_not_initialized(nb::handle self) {
  std::string message = "'";
  message += class_name(self);
  message += "' is not initialized.";
  PyErr_SetString(PyExc_AttributeError, message.c_str());
  throw nb::python_error();
}

// The import runs at the call, so a caller can name a module of the branch without loading it
// earlier. Once the module is loaded, later calls find it in `sys.modules`.
nb::object branch_attr(const char* module, const char* name) {
  return nb::module_::import_(module).attr(name);
}

bool equals(nb::handle a, nb::handle b) {
  // Identical objects count as equal without their `__eq__` being called. A comparison that raises
  // gives -1, which has to be caught before the result is read, or it would pass for "not equal"
  // with a Python error still set.
  int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw nb::python_error();
  return eq == 1;
}

// The copy holds its own references, so a loop that awaits between elements is not disturbed when
// the original list changes. The output loop relies on this too: it drops a cancelled streamer
// from its copy, while the orchestrator's list still has it for closing.
nb::list snapshot(nb::handle sequence) {
  PyObject* copy = PySequence_List(sequence.ptr());
  if (!copy) throw nb::python_error();
  return nb::steal<nb::list>(copy);
}

// The initialiser below runs later, on import, and captures `streamers` as a span, which copies
// the pointer and length but not the elements. The array behind it must therefore outlive this
// call, as one with static storage does. The prefix is captured as a string of its own.
void define_streamer_package(const char* package, const char* doc, const StreamerModule& base,
                             std::span<const StreamerModule> streamers) {
  std::string prefix = std::string(package) + ".";
  rt::py::define_lazy_module(
      package,
      [prefix, streamers](nb::module_& m) {
        std::vector<std::string_view> names;
        for (const StreamerModule& s : streamers) {
          // Importing by full name, for example "a.b." plus "c" as "a.b.c", creates the streamer's
          // module if this is its first use. An import that fails throws and ends the package's
          // initialisation.
          rt::py::reexport(m, nb::module_::import_((prefix + s.module).c_str()), {s.name});
          names.push_back(s.name);
        }
        rt::py::set_all(m, names);
      },
      doc, true);
  // The base module is registered beside the streamers but is not among the names the package
  // exports.
  rt::py::define_lazy_module(prefix + base.module, base.init, base.doc);
  for (const StreamerModule& s : streamers)
    rt::py::define_lazy_module(prefix + s.module, s.init, s.doc);
}

namespace {

// The provider sessions, in export order, and their modules.
constexpr std::pair<const char*, const char*> kSessionModules[] = {
    {"GoogleRealtimeSession", "ravu_inference.realtime_session.google_realtime_session"},
    {"LiveKitRealtimeSession", "ravu_inference.realtime_session.livekit_realtime_session"},
    {"OpenAIRealtimeSession", "ravu_inference.realtime_session.openai_realtime_session"},
    {"PipecatRealtimeSession", "ravu_inference.realtime_session.pipecat_realtime_session"},
    {"XAIRealtimeSession", "ravu_inference.realtime_session.xai_realtime_session"},
};

// The package loads every session module at once and binds each one's class.
void init_session_package(nb::module_& m) {
  // The views point into the string literals of the table above, so they stay valid for as long as
  // the program runs.
  std::vector<std::string_view> names;
  for (const auto& [name, module] : kSessionModules) {
    names.push_back(name);
    // One session module that fails to import makes the import of the whole package fail, since
    // the exception is not caught here.
    rt::py::reexport(m, nb::module_::import_(module), {name});
  }
  rt::py::set_all(m, names);
}

}  // namespace

// A new session class needs two entries: its module registered here, and its name and module in
// `kSessionModules` if the package is to export it.
void init_package() {
  rt::py::define_lazy_module(
      "ravu_inference.realtime_session", &init_session_package,
      "[BETA] Modules concerning the realtime session modules to interact with realtime "
      "session models.",
      true);
  register_schema();
  register_constants();
  register_input_streamer();
  register_output_streamer();
  rt::py::define_lazy_module("ravu_inference.realtime_session._orchestrator", &init_orchestrator,
                             "The run of one conversation that every provider orchestrator shares.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.google_realtime_session",
                             &init_google_realtime_session,
                             "[BETA] Realtime sessions with Gemini Live models.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.realtime_session",
                             &init_realtime_session,
                             "[BETA] Defines the base class of the realtime sessions.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.xai_realtime_session",
                             &init_xai_realtime_session,
                             "[BETA] The realtime session for xAI voice models.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.livekit_realtime_session",
                             &init_livekit_realtime_session,
                             "[BETA] The realtime session that joins a LiveKit room.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.openai_realtime_session",
                             &init_openai_realtime_session,
                             "[BETA] The realtime session for OpenAI realtime models.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.pipecat_realtime_session",
                             &init_pipecat_realtime_session,
                             "[BETA] The realtime session with a Pipecat agent.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.protocol", &init_protocol,
                             "[BETA] The frames of the Pipecat agent protocol, generated from "
                             "frames.proto.",
                             true);
}

}  // namespace inference::realtime_session
