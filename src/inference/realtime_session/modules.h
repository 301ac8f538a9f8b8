// Module initialisers of ravu_inference.realtime_session. Every module of the branch is
// created on first import: `init_package` only registers them.
#pragma once

#include <span>
#include <string>

#include "rt/coro/task.h"

namespace inference::realtime_session {

namespace nb = nanobind;

void init_package();  // registers every module below as a lazy module

// Each folder registers its package and modules.
void register_schema();
void register_constants();
void register_input_streamer();
void register_output_streamer();

// Each fills its module when it is first imported.
void init_realtime_event(nb::module_& m);    // .schema.realtime_event
void init_realtime_state(nb::module_& m);    // .schema.realtime_state
void init_audio(nb::module_& m);             // .constants.audio
void init_image(nb::module_& m);             // .constants.image
void init_input_streamer(nb::module_& m);    // .input_streamer.input_streamer
void init_event_input_streamer(nb::module_& m);
void init_file_input_streamer(nb::module_& m);
void init_keyboard_input_streamer(nb::module_& m);
void init_linux_camera_input_streamer(nb::module_& m);
void init_linux_mic_input_streamer(nb::module_& m);
void init_windows_mic_input_streamer(nb::module_& m);
void init_output_streamer(nb::module_& m);   // .output_streamer.output_streamer
void init_event_output_streamer(nb::module_& m);
void init_console_output_streamer(nb::module_& m);
void init_file_output_streamer(nb::module_& m);
void init_linux_speaker_output_streamer(nb::module_& m);
void init_windows_speaker_output_streamer(nb::module_& m);
void init_orchestrator(nb::module_& m);      // ._orchestrator
void init_realtime_session(nb::module_& m);  // .realtime_session
void init_google_realtime_session(nb::module_& m);  // .google_realtime_session
void init_xai_realtime_session(nb::module_& m);  // .xai_realtime_session
void init_openai_realtime_session(nb::module_& m);  // .openai_realtime_session
void init_livekit_realtime_session(nb::module_& m);  // .livekit_realtime_session
void init_pipecat_realtime_session(nb::module_& m);  // .pipecat_realtime_session
void init_protocol(nb::module_& m);          // .protocol

// One streamer module of a streamer package and the class it exports.
struct StreamerModule {
  const char* module;  // under the package
  const char* name;
  void (*init)(nb::module_&);
  const char* doc;
};

// Registers `package` (exporting each streamer's class, in the order given), its base
// module `base` and each streamer module, all created on first import.
void define_streamer_package(const char* package, const char* doc, const StreamerModule& base,
                             std::span<const StreamerModule> streamers);

// Helpers shared by the streamers and the session.

// `await asyncio.sleep(0)`: one turn of the event loop, and the point where a pending
// cancellation of the calling task is raised.
rt::coro::Task<void> yield_once();

// The logger of `module`, from the companion package's logger manager.
nb::object module_logger(const char* module);

// AttributeError "'<class name>' is not initialized." for `self`.
[[noreturn]] void raise_not_initialized(nb::handle self);

// The name of the class of `obj`.
std::string class_name(nb::handle obj);

// An attribute of a module of this branch, importing the module on first use.
nb::object branch_attr(const char* module, const char* name);

// `a == b` and `bool(value)`, raising what Python raises.
bool equals(nb::handle a, nb::handle b);
using rt::py::truthy;

// A new list of the items of `sequence` (a list, a tuple, any iterable).
nb::list snapshot(nb::handle sequence);

// Raises the exception instance `error` again, with its traceback.
using rt::py::raise_instance;

// The orchestrators' output loop (`_orchestrator`): hands each output event to the live
// output streamers in order; with `filtered`, no output passes while the interruption
// flag is set, until the INTERRUPTION activity clears it.
rt::coro::Task<void> stream_output(nb::object self, bool filtered);

}  // namespace inference::realtime_session
