// PortAudio's C API, opened with dlopen when a stream first needs it. No Python here.
#pragma once

#include <portaudio.h>

#include <string>

namespace portaudio {

struct Api {
  decltype(&Pa_Initialize) initialize;
  decltype(&Pa_GetErrorText) error_text;
  decltype(&Pa_OpenDefaultStream) open_default_stream;
  decltype(&Pa_StartStream) start;
  decltype(&Pa_StopStream) stop;
  decltype(&Pa_CloseStream) close;
  decltype(&Pa_IsStreamActive) is_active;
  decltype(&Pa_WriteStream) write;
};

// The library named by RAVU_PORTAUDIO_LIBRARY, else libportaudio.so.2, opened and
// initialised once. Null when it cannot be; `why` then says what failed.
const Api* api(std::string& why);

}  // namespace portaudio
