// ravu_inference._audio: the audio engine on the FFmpeg libraries. Clips are decoded from
// and encoded to memory, with the GIL released; no program is run and no file or URL is
// opened.
#include "rt/py/exit.h"
#include "rt/py/nanobind.h"
#include <nanobind/stl/string.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "inference/_audio/codec.h"
#include "inference/_audio/file_decoder.h"
#include "rt/py/unlocked.h"

namespace nb = nanobind;

namespace {

// Gives Python an audio engine: whole clips are decoded from bytes into a Segment, trimmed, and
// encoded back to bytes, while a FileDecoder reads one file chunk by chunk. Arguments are checked
// and converted with the GIL held, the heavy work goes through unlocked, and results become Python
// objects afterwards. C++ exceptions from that work are turned into Python ones by error_type,
// which relies on the two exception types that module init stores here. A FileDecoder is read
// until it gives None, then tail yields the converter's remainder.
PyObject* decode_error = nullptr;
// Both pointers are null until module init fills them, and their references are never dropped, so
// the types outlive any error that uses them.
PyObject* encode_error = nullptr;

// python_error takes over the pending Python error, so the error has to be set before the throw.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// Run before decoding or encoding, so an unknown format name gives a ValueError listing the
// accepted ones rather than an engine error.
void check_accepted(const std::string& name) {
  if (audio::container_for(name)) return;
  nb::str quoted = nb::repr(nb::str(name.c_str()));
  raise(PyExc_ValueError, "Audio format " + std::string(quoted.c_str()) +
                              " is not supported; supported formats: " + audio::accepted_names() +
                              ".");
}

// Chooses the Python type for a C++ exception; whatever is neither a decode nor an encode error
// becomes RuntimeError.
PyObject* error_type(const std::exception& e) {
  if (dynamic_cast<const audio::DecodeError*>(&e)) return decode_error;
  if (dynamic_cast<const audio::EncodeError*>(&e)) return encode_error;
  return PyExc_RuntimeError;
}

// The work runs without the GIL, so it must use only C++ values and never touch a Python object.
template <typename F>
auto unlocked(F&& work) {
  return rt::py::unlocked(std::forward<F>(work), &error_type);
}

// "64k" -> 64
int parse_bitrate(nb::handle bitrate) {
  // 0 stands for "no bitrate given"; a written bitrate must be above 0, so the two cannot be
  // confused.
  if (bitrate.is_none()) return 0;
  std::string text = nb::cast<std::string>(bitrate);
  int kbps = 0;
  auto end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, kbps);
  // from_chars stops at the first non-digit, which must be the last character. "64k" stops at the
  // k and passes; "64" has nothing left, and "64kb" and "64.5k" have too much. The length test
  // comes before *ptr is read. Overflow sets ec.
  if (ec != std::errc() || kbps <= 0 || ptr + 1 != end || (*ptr != 'k' && *ptr != 'K'))
    raise(PyExc_ValueError, "A bitrate is given as kilobits per second followed by 'k', not " +
                                std::string(nb::repr(bitrate).c_str()) + ".");
  return kbps;
}

// A value wrapper: first and last return new segments and leave this one unchanged.
class Segment {
 public:
  explicit Segment(audio::Segment s) : s_(std::move(s)) {}

  // Also serves as __len__, so a segment whose duration rounds to 0 ms is false in a Python
  // condition.
  int64_t duration_ms() const { return s_.duration_ms(); }
  int frame_rate() const { return s_.pcm->rate; }
  int channels() const { return s_.pcm->channels; }
  int sample_width() const { return s_.pcm->bytes_per_sample; }
  // Read from the segment, not from pcm as the rate and channels are, because a segment can be
  // just a part of a clip.
  int64_t frame_count() const { return s_.frames; }
  Segment first(int64_t ms) const { return Segment(s_.first(ms)); }
  Segment last(int64_t ms) const { return Segment(s_.last(ms)); }

  nb::bytes encode(const std::string& format, nb::handle bitrate) const {
    check_accepted(format);
    // Parsed before the GIL is released, as it reads a Python object and may raise.
    int kbps = parse_bitrate(bitrate);
    std::string out = unlocked([&] { return audio::encode(s_, format, kbps); });
    return nb::bytes(out.data(), out.size());
  }

  nb::str repr() const {
    std::string out = "<Segment " + std::to_string(duration_ms()) + " ms " +
                      std::to_string(frame_rate()) + " Hz channels=" + std::to_string(channels()) +
                      ">";
    return nb::str(out.c_str());
  }

 private:
  audio::Segment s_;
};

Segment decode(nb::bytes data, const std::string& format) {
  check_accepted(format);
  // A view, not a copy. The data parameter keeps the bytes object alive, and bytes are immutable,
  // so the view holds while the GIL is released.
  std::string_view bytes(data.c_str(), data.size());
  return Segment(unlocked([&] { return audio::decode(bytes, format); }));
}

// A decoder over one file; the reads wait with the GIL released, so a worker thread of
// the caller's loop can wait for the next chunk.
class FileDecoder {
 public:
  explicit FileDecoder(nb::handle path) {
    PyObject* encoded = nullptr;
    // Accepts str, bytes and path objects, and returns a new bytes reference, which is copied into
    // file before it is dropped.
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
    std::string file = PyBytes_AsString(encoded);
    Py_DECREF(encoded);
    int open_error = 0;
    d_ = unlocked([&] {
      // Caught inside the work because error_type would turn it into RuntimeError. Only the error
      // number is carried out, and the OSError is raised once the GIL is held again.
      try {
        return std::make_shared<audio::FileDecoder>(file);
      } catch (const audio::FileOpenError& e) {
        open_error = e.err;
        return std::shared_ptr<audio::FileDecoder>();
      }
    });
    if (open_error) {
      // The next call reads errno, which may have changed since the open failed. Restoring it lets
      // Python pick the subclass, such as FileNotFoundError for ENOENT.
      errno = open_error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw nb::python_error();
    }
  }

  bool ready() { return d_->ready(); }

  nb::object read() {
    std::shared_ptr<audio::FileDecoder> d = d_;
    std::optional<std::string> chunk = unlocked([&] {
      std::string out;
      // nullopt marks the end, so an empty chunk would still reach Python as empty bytes and not
      // as None.
      return d->next(out) ? std::optional<std::string>(std::move(out)) : std::nullopt;
    });
    if (!chunk) return nb::none();
    return nb::bytes(chunk->data(), chunk->size());
  }

  nb::bytes tail() {
    std::string out = d_->tail();
    return nb::bytes(out.data(), out.size());
  }

  void close() {
    std::shared_ptr<audio::FileDecoder> d = d_;
    // Lets other Python threads, including one returning from read, run while close works. It is
    // destroyed before d, so the GIL is held again when d is released.
    rt::py::WithoutGil released;
    d->close();
  }

 private:
  // Shared with a read in flight on another thread, so close may run beside it.
  std::shared_ptr<audio::FileDecoder> d_;
};

}  // namespace

NB_MODULE(_audio, m) {
  rt::py::register_exit_hook();
  m.doc() = "The audio engine: decoding, trimming and encoding in memory.";
  // Diagnostics reach callers as exceptions; FFmpeg must not write to the host's stderr.
  av_log_set_level(AV_LOG_QUIET);
  // Both types derive from ValueError, so one except ValueError also covers unsupported format
  // names and malformed bitrates.
  decode_error = PyErr_NewExceptionWithDoc("ravu_inference._audio.DecodeError",
                                           "The data cannot be decoded as the named format.",
                                           PyExc_ValueError, nullptr);
  encode_error = PyErr_NewExceptionWithDoc("ravu_inference._audio.EncodeError",
                                           "The clip cannot be encoded with the given settings.",
                                           PyExc_ValueError, nullptr);
  // A null result comes with a Python error already set, which python_error passes on.
  if (!decode_error || !encode_error) throw nb::python_error();
  m.attr("DecodeError") = nb::handle(decode_error);
  m.attr("EncodeError") = nb::handle(encode_error);

  // No constructor is bound, so Python code gets segments from decode, first and last.
  nb::class_<Segment>(m, "Segment", "A decoded audio clip, or a part of one.")
      .def_prop_ro("duration_ms", &Segment::duration_ms, "Duration in whole milliseconds.")
      .def("__len__", &Segment::duration_ms)
      .def_prop_ro("frame_rate", &Segment::frame_rate, "Samples per second and channel.")
      .def_prop_ro("channels", &Segment::channels, "Number of channels.")
      .def_prop_ro("sample_width", &Segment::sample_width, "Bytes per sample.")
      .def_prop_ro("frame_count", &Segment::frame_count, "Number of sample frames.")
      .def("first", &Segment::first, nb::arg("ms"), "The first `ms` milliseconds.")
      .def("last", &Segment::last, nb::arg("ms"), "The last `ms` milliseconds.")
      .def("encode", &Segment::encode, nb::arg("format"), nb::arg("bitrate").none() = nb::none(),
           "The clip encoded as `format`, at `bitrate` (such as \"64k\") for lossy formats.")
      .def("__repr__", &Segment::repr);
  nb::class_<FileDecoder>(m, "FileDecoder",
                          "An audio file decoded ahead to 16 kHz mono 16-bit PCM, one chunk per "
                          "decoded frame.")
      .def(nb::init<nb::handle>(), nb::arg("path"))
      .def_prop_ro("ready", &FileDecoder::ready, "Whether `read` would return at once.")
      .def("read", &FileDecoder::read,
           "The next chunk, or None at the end; waits while none is decoded yet.")
      .def("tail", &FileDecoder::tail, "What the converter held when the frames ended.")
      .def("close", &FileDecoder::close, "Stops decoding; `read` then returns None.");
  m.def("decode", &decode, nb::arg("data"), nb::arg("format"),
        "Decodes a clip from its encoded bytes in the named format.");
  // Uses the same lookup as check_accepted, so True means decode and encode will not reject the
  // name itself.
  m.def(
      "is_supported", [](const std::string& name) { return audio::container_for(name) != nullptr; },
      nb::arg("format"), "Whether a format name is accepted.");
}
