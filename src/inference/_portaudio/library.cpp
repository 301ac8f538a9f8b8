/*
 * Resolves PortAudio's functions with dlopen and dlsym into one process-wide table and starts the
 * library. The first call does this under a lock, and its outcome, good or bad, answers the later
 * ones. A caller may therefore keep the returned pointer for as long as the process runs.
 */
#include "inference/_portaudio/library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace portaudio {

const Api* api(std::string& why) {
  static std::mutex mutex;
  static Api loaded;
  static const Api* result = nullptr;
  static std::string failure;
  std::lock_guard lock(mutex);
  // A failure is as final as a success: a library installed later is not tried until the process
  // restarts. After a success the stored text is empty, so `why` is cleared.
  if (result || !failure.empty()) {
    why = failure;
    return result;
  }
  const char* named = std::getenv("RAVU_PORTAUDIO_LIBRARY");
  std::string file = named && *named ? named : "libportaudio.so.2";
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    failure = "cannot open " + file + (err ? std::string(": ") + err : std::string());
    why = failure;
    return nullptr;
  }
  bool complete = true;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (!fn) complete = false;
  };
  bind(loaded.initialize, "Pa_Initialize");
  bind(loaded.error_text, "Pa_GetErrorText");
  bind(loaded.open_default_stream, "Pa_OpenDefaultStream");
  bind(loaded.start, "Pa_StartStream");
  bind(loaded.stop, "Pa_StopStream");
  bind(loaded.close, "Pa_CloseStream");
  bind(loaded.is_active, "Pa_IsStreamActive");
  bind(loaded.write, "Pa_WriteStream");
  // No pointer in the table is called before this check, since one missing symbol leaves its entry
  // null.
  if (!complete) {
    failure = file + " lacks PortAudio's functions";
  } else if (PaError err = loaded.initialize(); err != paNoError) {
    const char* text = loaded.error_text(err);
    failure = "PortAudio could not start: " + std::string(text ? text : "unknown error");
  }
  if (!failure.empty()) {
    dlclose(handle);
    why = failure;
    return nullptr;
  }
  // The library stays loaded and initialised for the life of the process: callbacks of
  // streams may still be unwinding when Python exits.
  result = &loaded;
  return result;
}

}  // namespace portaudio
