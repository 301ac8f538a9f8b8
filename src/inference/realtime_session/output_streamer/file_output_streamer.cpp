// ravu_inference.realtime_session.output_streamer.file_output_streamer: a conversation on
// disk. Text is appended to a transcript as it arrives; audio is kept in memory and
// written as one WAV file at close, beside the old one first and then renamed over it,
// so a failed write never leaves a half-written file behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>

#include "inference/realtime_session/io_support.h"
#include "inference/realtime_session/modules.h"
#include "inference/realtime_session/streamer_base.h"
#include "rt/coro/loop.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/file.h"
#include "rt/py/module_tree.h"

namespace inference::realtime_session {
namespace {

// Writes a session's text and audio to two files under one base directory. The constructor
// prepares the folders and an empty transcript; after that each text event is appended at once,
// while audio chunks collect in a list on the instance until close joins them. File work is handed
// off the event loop and its errors come back to the coroutine, which logs ordinary ones instead
// of raising them. If the WAV can't be saved to its place, a second attempt puts the audio in the
// system's temporary directory.
constexpr const char* kModule = "ravu_inference.realtime_session.output_streamer.file_output_streamer";
constexpr const char* kBaseDir = "output";
constexpr const char* kTextFilename = "output.txt";
constexpr const char* kAudioFilename = "output.wav";

using rt::coro::Task;

struct Refs {
  rt::py::Immortal cls;
  rt::py::Immortal save, keep;  // the WAV writers run in worker threads
  // Module init replaces these from the session's audio constants. With the values here, one
  // second of audio takes 24000 * 2 * 1 = 48000 bytes.
  int channels = 1, sample_width = 2, frame_rate = 24000;
};

Refs& refs() {
  // Never deleted, so no Python reference is released during static destruction, when the
  // interpreter may already be gone.
  static Refs* r = new Refs();
  return *r;
}

// Membership follows Python equality. PySequence_Contains gives 1, 0, or -1 with a Python error
// set, so -1 must not be read as a yes.
bool selected(nb::handle self, nb::handle type) {
  int in = PySequence_Contains(self.attr("output_types").ptr(), type.ptr());
  if (in < 0) throw nb::python_error();
  return in == 1;
}

void streamer_init(nb::handle self, nb::object output_types, nb::object base_dir,
                   nb::object text_filename, nb::object audio_filename) {
  const Schema& s = schema();
  // None and an empty list both mean everything: text and audio are selected.
  if (output_types.is_none() || !truthy(output_types)) {
    nb::list all;
    all.append(*s.text);
    all.append(*s.audio);
    output_types = all;
  }
  nb::setattr(self, "output_types", output_types);
  nb::object base = rt::py::lookup("pathlib.Path")(base_dir);
  nb::setattr(self, "base_dir", base);
  // Path joining follows pathlib: "output" with "a/t.txt" gives output/a/t.txt, while an absolute
  // file name replaces the base directory.
  nb::object text_path = base.attr("__truediv__")(text_filename);
  nb::object audio_path = base.attr("__truediv__")(audio_filename);
  nb::setattr(self, "text_path", text_path);
  nb::setattr(self, "audio_path", audio_path);
  nb::setattr(self, "_audio_buffer", nb::list());
  // The parent of each path is created, not just the base directory, because a file name may bring
  // folders of its own.
  for (nb::handle path : {nb::handle(text_path), nb::handle(audio_path)})
    path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  // The transcript starts empty with every streamer.
  rt::py::import("builtins").attr("open")(text_path, "w", nb::arg("encoding") = "utf-8").attr("close")();
}

// An activity whose data type is text takes the transcript path; data types other than text and
// audio are ignored.
Task<void> handle(nb::object self, nb::object event) {
  self.attr("_validate_initialization")();
  nb::object data_type = event.attr("data_type");
  const Schema& s = schema();
  if (equals(data_type, *s.text))
    co_await rt::coro::await_py(self.attr("_handle_text_event")(event));
  else if (equals(data_type, *s.audio))
    co_await rt::coro::await_py(self.attr("_handle_audio_event")(event));
}

// Appends `text` to the file `name`; 0 or the errno of the failure.
int append(const std::string& name, const std::string& text) {
  // Opened anew for each append, so a transcript removed during the session is created again.
  // O_APPEND places each write at the current end of the file.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  // A write may take only part of the data: if 6 of 10 bytes go through, the next round starts at
  // offset 6 with 4 left. Empty text skips the loop and returns 0.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal interrupted the call before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Closing can report a delayed write failure, but an earlier error is kept in preference to it.
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

Task<void> append_text(nb::object event, nb::object path) {
  const Schema& s = schema();
  nb::object data = event.attr("data");
  // The completion marker becomes a blank line between turns; the data of other events is written
  // as it is.
  if (equals(event.attr("type"), *s.activity) && equals(data, *s.text_complete)) data = nb::str("\n\n");
  if (!PyUnicode_Check(data.ptr()))
    rt::py::raise_type_error("write() argument must be str, not " +
                             std::string(Py_TYPE(data.ptr())->tp_name));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(data.ptr(), &size);
  // A string with lone surrogates has no UTF-8 form and fails here, before the file is opened.
  if (!utf8) throw nb::python_error();
  // The lambda owns plain copies of the name and the text, so it touches no Python object while it
  // runs and does not depend on the event staying alive.
  auto write = [name = rt::py::fs_path(nb::str(path)), text = std::string(utf8, static_cast<size_t>(size))] {
    return append(name, text);
  };
  // The failure travels back as an errno number and becomes a Python OSError only here, in the
  // coroutine.
  int err = co_await rt::coro::run_blocking(std::move(write));
  if (err) rt::py::raise_os_error(err, nb::str(path));
}

Task<void> handle_text_event(nb::object self, nb::object event) {
  if (!selected(self, *schema().text)) co_return;
  nb::object path = self.attr("text_path");
  std::optional<nb::python_error> error;
  try {
    co_await append_text(event, path);
  } catch (nb::python_error& e) {
    // Errors outside Exception, such as asyncio's CancelledError or KeyboardInterrupt, must go
    // through; swallowing them would keep a cancelled task running.
    if (!e.matches(PyExc_Exception)) throw;
    error.emplace(std::move(e));
  }
  if (error)
    self.attr("_logger").attr("error")(nb::str(("Failed to write to " + rt::py::str(path) + ": " +
                                                rt::py::str(rt::py::error_value(*error))).c_str()));
}

Task<void> handle_audio_event(nb::object self, nb::object event) {
  if (selected(self, *schema().audio)) self.attr("_audio_buffer").attr("append")(event.attr("data"));
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

// A new empty file beside `path`, named after it, for the WAV to be written to.
std::string temporary_beside(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    char suffix[20];
    snprintf(suffix, sizeof suffix, "%08x", random());
    // The file sits in the target's own directory so that the later rename stays within one file
    // system. For output/output.wav and the number 0x1a2b it is output/.output.wav.00001a2b.tmp.
    std::string candidate = dir + "." + name + "." + suffix + ".tmp";
    // O_EXCL makes the call fail if the name exists, so an existing file is never taken over.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a name collision is retried, and attempt 100, the 101st try, gives up. Other errors,
    // such as a missing directory, are raised at once.
    if (errno != EEXIST || attempt == 100) rt::py::raise_os_error(errno, nb::str(candidate.c_str()));
  }
}

// In a worker thread: the WAV written under a temporary name, then renamed over `path`.
void save_wav(nb::handle self, nb::handle path, nb::handle data) {
  std::string target = rt::py::fs_path(nb::str(path));
  std::string temporary = temporary_beside(target);
  try {
    // Called through the instance, so an override of the writer is honoured here and in keep_wav.
    self.attr("_write_wav_file")(nb::str(temporary.c_str()), data);
    // The rename is the last step: until it succeeds the old recording is untouched, and a failure
    // before it removes only the temporary file.
    if (::rename(temporary.c_str(), target.c_str()) != 0) rt::py::raise_os_error(errno, nb::str(path));
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// In a worker thread: the audio that could not be saved, in a new file of the system's
// temporary directory; returns its name.
nb::object keep_wav(nb::handle self, nb::handle data) {
  nb::object made = rt::py::lookup("tempfile.mkstemp")(nb::arg("prefix") = "ravu-audio-",
                                                       nb::arg("suffix") = ".wav");
  // mkstemp returns an open descriptor with the name. The WAV writer opens the file by name, so
  // the descriptor would otherwise leak.
  rt::py::lookup("os.close")(made[0]);
  self.attr("_write_wav_file")(made[1], data);
  return made[1];
}

void write_wav_file(nb::handle, nb::object filename, nb::object data) {
  const Refs& r = refs();
  nb::object writer = rt::py::import("wave").attr("open")(nb::str(filename), "wb");
  try {
    writer.attr("setnchannels")(r.channels);
    writer.attr("setsampwidth")(r.sample_width);
    writer.attr("setframerate")(r.frame_rate);
    writer.attr("writeframes")(data);
  } catch (nb::python_error& e) {
    // Closing completes the header; the first error is the one reported.
    try {
      writer.attr("close")();
    } catch (nb::python_error&) {
    }
    throw;
  }
  // Kept outside the try so that a failure while finishing the header reaches the caller; save_wav
  // then does not rename an incomplete file into place.
  writer.attr("close")();
}

Task<void> write_or_keep(nb::object self, nb::object buffer) {
  const Refs& r = refs();
  nb::object path = self.attr("audio_path");
  nb::object logger = self.attr("_logger");
  // The error is carried out of the handler because C++ allows no co_await inside a catch block,
  // and the fallback below has to await.
  std::optional<nb::python_error> error;
  // Stays an invalid handle until the join succeeds, which later tells a failed join from a failed
  // write.
  nb::object data;
  try {
    data = nb::bytes("").attr("join")(buffer);
    co_await rt::coro::await_py(in_executor(*r.save, self, path, data));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    error.emplace(std::move(e));
  }
  if (!error) {
    logger.attr("info")(nb::str(("Audio saved: " + rt::py::str(path)).c_str()));
    co_return;
  }
  logger.attr("error")(nb::str(("WAV Writing Error at " + rt::py::str(path) + ": " +
                                rt::py::str(rt::py::error_value(*error))).c_str()));
  // The chunks could not be joined, for instance because one was not bytes-like, so there is
  // nothing to keep.
  if (!data.is_valid()) co_return;
  std::optional<std::string> failure;
  nb::object kept;
  try {
    kept = co_await rt::coro::await_py(in_executor(*r.keep, self, data));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = rt::py::str(rt::py::error_value(e));
  }
  // Logged as an error even when the fallback worked, since the recording is not at the path the
  // caller chose.
  logger.attr("error")(nb::str((failure ? "The unsaved audio could not be kept: " + *failure
                                        : "The unsaved audio was written to " + rt::py::str(kept))
                                   .c_str()));
}

Task<void> save_audio_response(nb::object self) {
  nb::object buffer = self.attr("_audio_buffer");
  // With no audio collected, no WAV is written and an earlier recording at that path stays.
  if (nb::len(buffer) == 0) co_return;
  std::optional<nb::python_error> error;
  try {
    co_await write_or_keep(self, buffer);
  } catch (nb::python_error& e) {
    // Holds back Python errors that write_or_keep lets through, so that the buffer is still
    // replaced before they are raised again. A later close then does not write the same audio
    // twice.
    error.emplace(std::move(e));
  }
  nb::setattr(self, "_audio_buffer", nb::list());
  if (error) throw std::move(*error);
}

Task<void> save_if_selected(nb::object self) {
  if (selected(self, *schema().audio))
    co_await rt::coro::await_py(self.attr("_save_audio_response")());
}

Task<void> close(nb::object self) {
  co_await close_after(save_if_selected(self), nb::borrow(*refs().cls), self);
}

}  // namespace

void init_file_output_streamer(nb::module_& m) {
  Refs& r = refs();
  nb::object audio = nb::module_::import_("ravu_inference.realtime_session.constants.audio");
  r.channels = nb::cast<int>(audio.attr("OutputAudioConfig").attr("CHANNELS"));
  r.frame_rate = nb::cast<int>(audio.attr("OutputAudioConfig").attr("SAMPLE_RATE"));
  r.sample_width = nb::cast<int>(audio.attr("InputAudioConfig").attr("BYTES_PER_SAMPLE"));
  // Wrapped as Python callables because in_executor is given them together with their Python
  // arguments.
  r.save = nb::cpp_function(&save_wav, nb::arg("self"), nb::arg("path"), nb::arg("data"));
  r.keep = nb::cpp_function(&keep_wav, nb::arg("self"), nb::arg("data"));
  m.attr("BASE_DIR") = nb::str(kBaseDir);
  m.attr("TEXT_FILENAME") = nb::str(kTextFilename);
  m.attr("AUDIO_FILENAME") = nb::str(kAudioFilename);

  rt::py::ClassBuilder b("FileOutputStreamer", kModule);
  b.base(branch_attr("ravu_inference.realtime_session.output_streamer.output_streamer",
                     "BaseOutputStreamer"));
  b.doc("[BETA] An output streamer that appends text to a transcript file and writes the "
        "audio to a WAV file at close.");
  b.attr("_additional_message", nb::str("Output events will be saved to files."));
  b.method("__init__", &streamer_init, nb::arg("self"), nb::arg("output_types").none() = nb::none(),
           nb::arg("base_dir").none() = kBaseDir, nb::arg("text_filename").none() = kTextFilename,
           nb::arg("audio_filename").none() = kAudioFilename);
  b.method("handle", rt::coro::async_fn(b.qualname("handle"), &handle), nb::arg("self"),
           nb::arg("event").none(), nb::sig(kHandleSig),
           "Appends text and activities to the transcript; keeps audio.");
  b.method("close", rt::coro::async_fn(b.qualname("close"), &close), nb::arg("self"),
           nb::sig(kCloseSig),
           "Writes the kept audio as WAV, then drops the state.");
  b.method("_handle_text_event",
           rt::coro::async_fn(b.qualname("_handle_text_event"), &handle_text_event),
           nb::arg("self"), nb::arg("event").none());
  b.method("_handle_audio_event",
           rt::coro::async_fn(b.qualname("_handle_audio_event"), &handle_audio_event),
           nb::arg("self"), nb::arg("event").none());
  b.method("_save_audio_response",
           rt::coro::async_fn(b.qualname("_save_audio_response"), &save_audio_response),
           nb::arg("self"), "Writes and empties the audio buffer.");
  b.method("_write_wav_file", &write_wav_file, nb::arg("self"), nb::arg("filename").none(),
           nb::arg("data").none(), "Writes `data` as one mono 16-bit 24 kHz WAV file.");
  rt::py::method_types(b, "__init__",
                          {{"output_types", "list[RealtimeDataType] | None"},
                           {"base_dir", "str | os.PathLike[str]"},
                           {"text_filename", "str"},
                           {"audio_filename", "str"}});
  for (const char* name : {"_handle_text_event", "_handle_audio_event"})
    rt::py::method_types(b, name, {{"event", "RealtimeEvent"}, {"return", "None"}});
  rt::py::method_types(b, "_save_audio_response", {{"return", "None"}});
  rt::py::method_types(b, "_write_wav_file",
                          {{"filename", "str | os.PathLike[str]"}, {"data", "bytes"}});
  // close passes this reference on, so it has to be set before an instance can be closed.
  r.cls = b.build();
  m.attr("FileOutputStreamer") = *r.cls;
  rt::py::set_all(m, {"AUDIO_FILENAME", "BASE_DIR", "FileOutputStreamer", "TEXT_FILENAME"});
}

}  // namespace inference::realtime_session
