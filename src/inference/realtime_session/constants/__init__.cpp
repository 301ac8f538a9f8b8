// ravu_inference.realtime_session.constants: the media parameters of the realtime branch.
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

// Registers the constants package and its audio and image modules for creation on first import.
// Importing the package imports both modules and binds their classes under the package's own name,
// while importing one of the two by its full name runs that module's own initialiser.
void register_constants() {
  rt::py::define_lazy_module(
      "ravu_inference.realtime_session.constants",
      [](nb::module_& m) {
        nb::module_ audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio");
        nb::module_ image = nb::module_::import_("ravu_inference.realtime_session.constants.image");
        rt::py::reexport(m, audio, {"InputAudioConfig"});
        rt::py::reexport(m, image, {"InputImageConfig"});
        // The audio names are bound in two calls, with the image class between them, so that the
        // binding order matches the export list below.
        rt::py::reexport(m, audio, {"NoiseThreshold", "OutputAudioConfig"});
        rt::py::set_all(m,
                        {"InputAudioConfig", "InputImageConfig", "NoiseThreshold", "OutputAudioConfig"});
      },
      "[BETA] Constants of the realtime sessions.", true);
  rt::py::define_lazy_module("ravu_inference.realtime_session.constants.audio", &init_audio,
                             "[BETA] Audio parameters of the realtime sessions.");
  rt::py::define_lazy_module("ravu_inference.realtime_session.constants.image", &init_image,
                             "[BETA] Camera parameters of the realtime sessions.");
}

}  // namespace inference::realtime_session
