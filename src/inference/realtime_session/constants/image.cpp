// ravu_inference.realtime_session.constants.image: the camera defaults.
#include "inference/realtime_session/constants/constant_class.h"
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

// Builds one holder class with the camera's defaults on the module and lists it as the only
// export; the values are plain class attributes.
void init_image(nb::module_& m) {
  constexpr const char* kModule = "ravu_inference.realtime_session.constants.image";
  // With these defaults, 30 failed reads with a pause of 0.1 s after each take about 3 s of
  // waiting.
  m.attr("InputImageConfig") = constant_class(
      "InputImageConfig", kModule,
      "[BETA] The camera input: default device and frame rate, and how many failed reads in a "
      "row end the stream, with the pause after each.",
      {{"DEVICE_PATH", nb::str("/dev/video0")},
       {"FPS", nb::int_(3)},
       {"MAX_CONSECUTIVE_READ_ERRORS", nb::int_(30)},
       {"RETRY_BACKOFF_SECONDS", nb::float_(0.1)}});
  rt::py::set_all(m, {"InputImageConfig"});
}

}  // namespace inference::realtime_session
