// ravu_inference.realtime_session.constants.audio: the user's and the model's audio
// formats (mono signed 16-bit little-endian PCM) and the noise gate of received audio.
#include "inference/realtime_session/constants/constant_class.h"
#include "inference/realtime_session/modules.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {

// Builds three holder classes on the module, one for the user's audio, one for the model's and one
// for the noise gate, then lists them as the module's exports. Each value becomes a class
// attribute, so Python code reads it without creating an instance.
void init_audio(nb::module_& m) {
  constexpr const char* kModule = "ravu_inference.realtime_session.constants.audio";
  // At these values 0.1 s of audio is 1600 samples, or 3200 bytes at two bytes per sample and one
  // channel.
  m.attr("InputAudioConfig") = constant_class(
      "InputAudioConfig", kModule,
      "[BETA] The user's audio: 16 kHz, common for speech input, covers the whole range of "
      "human speech with little latency and bandwidth.",
      {{"SAMPLE_RATE", nb::int_(16000)},
       {"CHANNELS", nb::int_(1)},
       {"CHUNK_DURATION", nb::float_(0.1)},
       {"BYTES_PER_SAMPLE", nb::int_(2)}});
  m.attr("OutputAudioConfig") = constant_class(
      "OutputAudioConfig", kModule,
      "[BETA] The model's audio: 24 kHz, common for speech synthesis, clearer than 16 kHz "
      "and still light for realtime playback.",
      {{"SAMPLE_RATE", nb::int_(24000)}, {"CHANNELS", nb::int_(1)}, {"DELAY", nb::float_(0.01)}});
  // In a frame of 1000 samples, more than 10 above 0.9 exceed the ratio of 0.01.
  m.attr("NoiseThreshold") = constant_class(
      "NoiseThreshold", kModule,
      "[BETA] The noise gate of received audio, on samples scaled to -1.0..1.0: a frame whose "
      "RMS is below `RMS`, or whose share of samples above `SPIKE` exceeds `SPIKE_RATIO`, is "
      "noise.",
      {{"RMS", nb::float_(0.001)}, {"SPIKE", nb::float_(0.9)}, {"SPIKE_RATIO", nb::float_(0.01)}});
  rt::py::set_all(m, {"InputAudioConfig", "NoiseThreshold", "OutputAudioConfig"});
}

}  // namespace inference::realtime_session
