// ravu_inference._portaudio: PortAudio's default devices for the Windows streamers. The
// library is opened on first use; a capture stream converts each float32 block to
// 16-bit PCM on PortAudio's thread and takes the GIL only to hand the bytes on; a
// playback stream takes blocking writes of 16-bit PCM.
#include "rt/py/exit.h"
#include "rt/py/nanobind.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "inference/_portaudio/library.h"
#include "inference/_resample/resampler.h"
#include "rt/py/unlocked.h"

namespace nb = nanobind;

namespace {

// Created when the module is initialised and never released; raise_error needs it set.
PyObject* portaudio_error = nullptr;

// Needs the GIL, because a library that cannot be loaded becomes a Python ImportError here. The
// reference it returns stays valid for the whole process.
const portaudio::Api& require() {
  std::string why;
  const portaudio::Api* api = portaudio::api(why);
  if (!api) {
    std::string message = "PortAudio is not available (" + why +
                          "): install libportaudio2, or name the library file in "
                          "RAVU_PORTAUDIO_LIBRARY.";
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw nb::python_error();
  }
  return *api;
}

// OSError fills `errno` and `strerror` from a pair of arguments, hence the tuple. If building it
// fails, Python's own error is already set and is thrown instead. The GIL must be held.
[[noreturn]] void raise_error(const portaudio::Api& api, PaError err) {
  const char* text = api.error_text(err);
  PyObject* args = Py_BuildValue("(is)", static_cast<int>(err), text ? text : "Unknown error");
  if (args) {
    PyErr_SetObject(portaudio_error, args);
    Py_DECREF(args);
  }
  throw nb::python_error();
}

// The public name exists from Python 3.13 on; older versions have only the underscored one.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// What PortAudio's thread reads; it lives as long as the stream object, past the close
// after which no callback runs.
struct Capture {
  PyObject* deliver;  // strong reference, called with the PCM of each block
  int channels;
  // Atomic because it is raised on PortAudio's thread, in one case without the GIL, while Python
  // reads it.
  std::atomic<uint64_t> drops{0};
};

// Each path returns paContinue, so a block that is lost does not end the capture. It is noexcept
// because its caller is C code, which no exception may cross.
int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) noexcept {
  auto* capture = static_cast<Capture*>(user);
  // Asking for the GIL while the interpreter shuts down can hang or end this thread, so such a
  // block is let go without being counted.
  if (!input || finalizing()) return paContinue;
  // Samples of all channels together: 480 frames of 2 channels are 960 floats, which become 1920
  // bytes.
  size_t count = frames * static_cast<size_t>(capture->channels);
  const auto* samples = static_cast<const float*>(input);
  std::string pcm;
  try {
    pcm.resize(count * 2);
  } catch (...) {
    ++capture->drops;
    return paContinue;
  }
  for (size_t i = 0; i < count; ++i) {
    // 1.0 scales to 32767, but 1.5 would give 49150.5, more than 16 bits hold, hence the
    // saturating conversion.
    int16_t s = resample::saturate_int16(samples[i] * 32767.0f);
    std::memcpy(pcm.data() + 2 * i, &s, 2);
  }
  // Taken only now, so that the conversion above never holds up Python threads.
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* bytes = PyBytes_FromStringAndSize(pcm.data(), static_cast<Py_ssize_t>(pcm.size()));
  PyObject* result = bytes ? PyObject_CallOneArg(capture->deliver, bytes) : nullptr;
  // Covers both a failed allocation and an exception from `deliver`. No Python caller waits on
  // this thread to receive it, so it is cleared and counted.
  if (!result) {
    PyErr_Clear();
    ++capture->drops;
  }
  Py_XDECREF(result);
  Py_XDECREF(bytes);
  PyGILState_Release(gil);
  return paContinue;
}

// What both kinds of stream share: one PortAudio stream and its lifetime calls.
class Stream {
 public:
  bool is_active() {
    std::lock_guard lock(mutex_);
    if (!stream_) return false;
    // PortAudio answers 1 for active, 0 for stopped and a negative code for an error.
    PaError r = api_.is_active(stream_);
    if (r < 0) raise_error(api_, r);
    return r == 1;
  }
  void start() { call(api_.start); }
  void stop() { call(api_.stop); }
  void close() {
    PaError err = paNoError;
    {
      // Closing can wait for a running callback, which itself needs the GIL, so the GIL is let go
      // first. The lock is declared second and so released first: no thread waits for the GIL here
      // while it holds the lock.
      rt::py::WithoutGil released;
      std::lock_guard lock(mutex_);
      if (stream_) err = api_.close(stream_);
      // Cleared even when the close failed, so the handle is never passed to PortAudio again.
      stream_ = nullptr;
    }
    // Raised outside the block, where the GIL is held again.
    if (err != paNoError) raise_error(api_, err);
  }

 protected:
  explicit Stream(const portaudio::Api& api) : api_(api) {}
  ~Stream() {
    rt::py::WithoutGil released;
    std::lock_guard lock(mutex_);
    if (stream_) api_.close(stream_);
  }
  // A channel count of 0 leaves that direction out, and a null callback selects blocking reads and
  // writes. With no fixed buffer size, the callback must accept blocks of varying length.
  void open(int in, int out, PaSampleFormat format, double rate, PaStreamCallback* cb, void* user) {
    PaError err;
    {
      rt::py::WithoutGil released;
      err = api_.open_default_stream(&stream_, in, out, format, rate,
                                     paFramesPerBufferUnspecified, cb, user);
    }
    if (err != paNoError) {
      // The derived constructor is about to fail and ~Stream will run, so it must find no handle
      // to close.
      stream_ = nullptr;
      raise_error(api_, err);
    }
  }
  // Stopping or starting a closed stream does nothing. The lock makes it wait for a
  // write in progress: no call runs under another.
  void call(PaError (*fn)(PaStream*)) {
    PaError err = paNoError;
    {
      rt::py::WithoutGil released;
      std::lock_guard lock(mutex_);
      if (stream_) err = fn(stream_);
    }
    if (err != paNoError) raise_error(api_, err);
  }

  const portaudio::Api& api_;
  // Guards stream_ and keeps PortAudio calls on one stream from overlapping.
  std::mutex mutex_;
  PaStream* stream_ = nullptr;
};

class InputStream : public Stream {
 public:
  // The raw pointer in Capture takes over the reference to `deliver`, which the destructor gives
  // back. capture_ is filled before open, because PortAudio is handed its address.
  InputStream(nb::object deliver, double rate, int channels)
      : Stream(require()), capture_(new Capture{deliver.release().ptr(), channels}) {
    if (channels < 1) {
      PyErr_SetString(PyExc_ValueError, "channels must be at least 1.");
      throw nb::python_error();
    }
    open(channels, 0, paFloat32, rate, &on_block, capture_.get());
  }
  // The stream has to be closed here: ~Stream runs only after capture_ is destroyed, when a
  // callback could still be reading it. Once close_quietly returns, the GIL is held again for the
  // decrement.
  ~InputStream() {
    close_quietly();
    Py_DECREF(capture_->deliver);
  }
  uint64_t drops() const { return capture_->drops.load(); }

 private:
  // Ignores PortAudio's error, since a destructor must not throw.
  void close_quietly() {
    rt::py::WithoutGil released;
    std::lock_guard lock(mutex_);
    if (stream_) api_.close(stream_);
    stream_ = nullptr;
  }
  std::unique_ptr<Capture> capture_;
};

class OutputStream : public Stream {
 public:
  OutputStream(double rate, int channels) : Stream(require()), channels_(channels) {
    if (channels < 1) {
      PyErr_SetString(PyExc_ValueError, "channels must be at least 1.");
      throw nb::python_error();
    }
    open(0, channels, paInt16, rate, nullptr, nullptr);
  }

  void write(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    // Copied while the GIL is held, so other threads may change or free the caller's buffer during
    // the blocking write.
    std::string pcm(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    // Bytes in one frame. With 2 channels it is 4, so 4096 bytes make 1024 frames and 4097 bytes
    // are refused.
    size_t frame = 2 * static_cast<size_t>(channels_);
    if (pcm.size() % frame) {
      PyErr_Format(PyExc_ValueError, "%zu bytes are not a whole number of %d-channel 16-bit frames.",
                   pcm.size(), channels_);
      throw nb::python_error();
    }
    PaError err = paNoError;
    // Only noted here, because a Python error cannot be raised without the GIL. Empty data is
    // accepted on an open stream but still raises on a closed one.
    bool closed = false;
    {
      rt::py::WithoutGil released;
      std::lock_guard lock(mutex_);
      if (!stream_) closed = true;
      else if (!pcm.empty()) err = api_.write(stream_, pcm.data(), pcm.size() / frame);
    }
    if (closed) raise_error(api_, paBadStreamPtr);
    // An underflow before this write is no failure of it.
    if (err != paNoError && err != paOutputUnderflowed) raise_error(api_, err);
  }

 private:
  // At least 1 once the constructor has succeeded, so the frame size in write is never zero.
  int channels_;
};

}  // namespace

NB_MODULE(_portaudio, m) {
  rt::py::register_exit_hook();
  m.doc() = "PortAudio's default input and output devices, opened on first use.";
  portaudio_error = PyErr_NewExceptionWithDoc(
      "ravu_inference._portaudio.PortAudioError",
      "A PortAudio call failed: `errno` is PortAudio's code, `strerror` its text.", PyExc_OSError,
      nullptr);
  if (!portaudio_error) throw nb::python_error();
  m.attr("PortAudioError") = nb::handle(portaudio_error);
  // Lets a caller learn whether the library is usable without opening a stream; later streams
  // reuse the same table.
  m.def("load", [] { require(); }, "Opens the PortAudio library; ImportError when it cannot.");

  nb::class_<Stream>(m, "Stream", "A PortAudio stream on a default device.")
      .def("is_active", &Stream::is_active)
      .def("start", &Stream::start)
      .def("stop", &Stream::stop, "Stops the stream; after a close it does nothing.")
      .def("close", &Stream::close, "Releases the stream; a second close does nothing.");
  nb::class_<InputStream, Stream>(m, "InputStream",
                                  "Capture of float32 blocks from the default input device; "
                                  "each block reaches `deliver` as 16-bit PCM bytes.")
      .def(nb::init<nb::object, double, int>(), nb::arg("deliver"), nb::arg("sample_rate"),
           nb::arg("channels"))
      .def_prop_ro("drops", &InputStream::drops, "Blocks lost because `deliver` failed.");
  nb::class_<OutputStream, Stream>(m, "OutputStream",
                                   "Blocking playback of 16-bit PCM on the default output device.")
      .def(nb::init<double, int>(), nb::arg("sample_rate"), nb::arg("channels"))
      .def("write", &OutputStream::write, nb::arg("data"),
           "Plays the PCM bytes; returns once the stream has taken them all.");
}
