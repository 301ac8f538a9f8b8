// ravu_inference.schema.content_policy.audio_constraint: duration and byte-size limits on
// audio attachments, with trimming and re-encoding at a bitrate computed for the budget.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "inference/schema/content_policy/constraint.h"
#include "rt/enums/str_enum.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::content_policy {
namespace {

// Measures an audio clip either by its decoded duration or by the length of its encoded data, and
// shrinks one that breaks its bounds. The base's enforce drives the hooks: it loads lazily,
// measures, and on a violation runs the default transform, which cuts the clip in seconds mode or
// re-encodes it at a computed bitrate in bytes mode. Bytes mode is first measured by byte_size
// without decoding, while seconds mode has to decode. The unit and side comparisons read members
// kept in a shared state, which build_audio_constraint fills before it builds the class.
constexpr const char* kModule = "ravu_inference.schema.content_policy.audio_constraint";
constexpr const char* kEngine = "ravu_inference._audio";
// The two limits act differently in resize_bytes: a target below the minimum is refused with an
// error, one above the maximum is lowered to it.
constexpr int kMinBitrateKbps = 8;
constexpr int kMaxBitrateKbps = 320;
// Aims at nine tenths of the exact bitrate, so output that runs somewhat over bitrate times
// duration can still fit the byte limit.
constexpr double kSafetyMargin = 0.9;
constexpr double kSecondsToMilliseconds = 1000;
constexpr double kBitsPerByte = 8;
constexpr double kBitsPerKbit = 1000;

// Enum members held for the life of the process, so unit and side checks need no module look-up on
// each call.
struct State {
  rt::py::Immortal seconds;
  rt::py::Immortal left_side;
};

State& state() {
  static State s;
  return s;
}

bool in_seconds(nb::handle self) { return self.attr(names().unit).equal(*state().seconds); }

nb::object engine() {
  return media_engine(kEngine, "ravu_inference._audio is required to process audio attachments",
                      "audio");
}

// Whether an executable named `name` is on PATH.
bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  // With no PATH set there is nowhere to search, so the answer is no.
  if (!path) return false;
  std::string dirs = path;
  size_t start = 0;
  // The comparison includes the end so that an empty last entry is still visited: for "/bin:" the
  // second round starts at 5, equal to the size, and yields an empty directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info;
    // The regular-file test matters because a directory can also pass the X_OK check.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// Prefers a non-empty string extension and otherwise takes what follows the last slash of the MIME
// type, in lower case: "audio/MPEG" gives "mpeg". A MIME type without a slash is used whole.
nb::str resolve_audio_format(nb::handle, nb::handle item) {
  nb::object extension = item.attr("extension");
  nb::object name;
  if (PyUnicode_Check(extension.ptr()) && PyUnicode_GetLength(extension.ptr()) > 0) {
    name = extension;
  } else {
    std::string mime = text(item.attr(names().mime_type));
    size_t slash = mime.rfind('/');
    name = nb::str(slash == std::string::npos ? mime.c_str() : mime.c_str() + slash + 1);
  }
  return nb::str(name.attr("lower")());
}

void check_ffmpeg_available(nb::handle, nb::handle audio_format) {
  std::string name = text(audio_format);
  // The name test comes first, so wav audio skips the PATH search and works without ffmpeg.
  if (name == "wav" || on_path("ffmpeg")) return;
  rt::py::raise_value_error(
      "ffmpeg is required to process '" + name +
      "' audio but was not found on PATH. Install ffmpeg (e.g. 'apt install ffmpeg' or 'brew "
      "install ffmpeg') and ensure it is accessible on PATH.");
}

// Runs when the lazy loader is first asked for its value. The package and ffmpeg checks precede
// decode, so a missing dependency is reported as such and not as a decoding failure.
nb::object load(nb::handle self, nb::handle item) {
  nb::object audio = engine();
  nb::object audio_format = self.attr("_resolve_audio_format")(item);
  self.attr("_check_ffmpeg_available")(audio_format);
  return audio.attr("decode")(item.attr(names().data), audio_format);
}

// The encoded size, when the unit is bytes.
std::optional<long long> byte_size(nb::handle self, nb::handle item) {
  // No value here sends the base's native check back to the general road, where measure decodes
  // the clip.
  if (in_seconds(self)) return std::nullopt;
  return data_length(item);
}

// The decoded clip's length is in milliseconds, so 1500 becomes 1.5 seconds. In bytes mode the
// loader is left untouched and nothing is decoded.
nb::object measure(nb::handle self, nb::handle item, nb::handle loaded) {
  if (in_seconds(self))
    return nb::float_(static_cast<double>(nb::len(loaded.attr("get")())) / kSecondsToMilliseconds);
  // Dereferencing is valid because byte_size comes back empty just for the seconds unit, which the
  // branch above has handled.
  return nb::int_(*byte_size(self, item));
}

// Spreads the byte budget over the duration, takes off the margin and truncates. For 100000 bytes
// and 7000 ms: 800000 bits over 7 s is about 114.3 kbps, times 0.9 is 102.9, so 102. The duration
// must not be zero; resize_bytes rejects an empty clip before it gets here.
long long target_bitrate_kbps(nb::handle, long long max_bytes, long long duration_ms) {
  double duration_seconds = static_cast<double>(duration_ms) / kSecondsToMilliseconds;
  double bits = static_cast<double>(max_bytes) * kBitsPerByte;
  return static_cast<long long>(bits / duration_seconds / kBitsPerKbit * kSafetyMargin);
}

[[noreturn]] void raise_unchained(const std::string& message) {
  nb::object error = nb::handle(PyExc_ValueError)(nb::str(message.c_str()));
  // Keeps a traceback from printing an earlier exception as the context of this one.
  error.attr("__suppress_context__") = true;
  PyErr_SetObject(PyExc_ValueError, error.ptr());
  throw nb::python_error();
}

// Makes a single encoding attempt at the computed bitrate; there is no retry at a lower one, so a
// result that is still too large ends in an error.
nb::bytes resize_bytes(nb::handle self, nb::handle audio, nb::handle audio_format,
                       long long max_bytes) {
  auto length = static_cast<long long>(nb::len(audio));
  if (length == 0)
    rt::py::raise_value_error("Cannot compress zero-duration audio to a byte limit.");
  // Called through the Python attribute, so a subclass can supply its own bitrate rule.
  long long kbps =
      nb::cast<long long>(self.attr("_calculate_target_bitrate_kbps")(max_bytes, length));
  std::string budget = std::to_string(max_bytes);
  // A 60000-byte limit on a ten-minute clip works out at 0.72 kbps, truncated to 0, and is refused
  // here before any encoding.
  if (kbps < kMinBitrateKbps)
    rt::py::raise_value_error("The byte limit of " + budget +
                              " bytes requires a bitrate below the supported minimum of " +
                              std::to_string(kMinBitrateKbps) + "kbps for this audio's duration.");
  // A generous budget is capped: 10000000 bytes for 10 s computes to 7200 kbps and is encoded at
  // 320.
  kbps = std::min<long long>(kbps, kMaxBitrateKbps);
  std::string bitrate = std::to_string(kbps) + "k";
  nb::object data;
  bool refused = false;
  try {
    data = audio.attr("encode")(audio_format, bitrate.c_str());
  } catch (nb::python_error& e) {
    // Just the engine's EncodeError is read as a refused bitrate; other Python errors pass through
    // unchanged.
    if (!e.matches(engine().attr("EncodeError"))) throw;
    // The flag puts off the new error until the handler has ended and the caught one has been
    // released.
    refused = true;
  }
  if (refused)
    raise_unchained("The format '" + text(audio_format) + "' does not support bitrate '" + bitrate +
                    "' and cannot be compressed to " + budget + " bytes.");
  // The bitrate is a target and not a guarantee, so the real size is checked; exactly max_bytes is
  // accepted.
  if (static_cast<long long>(nb::len(data)) > max_bytes)
    rt::py::raise_value_error("Could not reduce audio below " + budget +
                              " bytes using the default transform.");
  return nb::borrow<nb::bytes>(data);
}

nb::object default_transform(nb::handle self, nb::object item, nb::handle loaded) {
  nb::object max_size = self.attr(names().max_size);
  // With no maximum there is nothing to shrink towards. A clip that is too short comes back as it
  // was, and the base's post check then raises.
  if (max_size.is_none()) return item;
  nb::object audio = loaded.attr("get")();
  nb::object audio_format = self.attr("_resolve_audio_format")(item);
  nb::object data;
  if (in_seconds(self)) {
    nb::object max_ms = nb::int_(nb::cast<long long>(max_size) * 1000);
    // The side names the end that is cut: LEFT keeps the last max_ms milliseconds, while RIGHT or
    // none keeps the first.
    bool left = self.attr(names().truncate_side).equal(*state().left_side);
    data = audio.attr(left ? "last" : "first")(max_ms).attr("encode")(audio_format);
  } else {
    data = self.attr("_resize_bytes")(audio, audio_format, max_size);
  }
  // Both branches encode in the format resolved from the item, which matters because the copy
  // keeps the item's other fields, its MIME type included.
  return with_data(item, data);
}

void build_audio_constraint(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  nb::object truncate_side = rt::py::lookup("ravu_inference.schema.enums.TruncateSide");
  // The shared members are stored before the class exists, so its hooks can't run against an empty
  // state.
  s.left_side = truncate_side.attr("LEFT");
  nb::object unit =
      rt::enums::make_str_enum("AudioUnit", kModule, "Enumeration for audio constraint units.",
                               {{"SECONDS", "seconds"}, {"BYTES", "bytes"}});
  s.seconds = unit.attr("SECONDS");
  m.attr("AudioUnit") = unit;

  rt::py::ClassBuilder config("DefaultAudioCompressionConfig", kModule);
  config.doc("Default policy for the target-bitrate BYTES compression pass.");
  // Published for Python readers. The C++ code uses its own constants, so changing these
  // attributes does not alter the bitrate computed here.
  config.attr("MIN_BITRATE_KBPS", nb::int_(kMinBitrateKbps));
  config.attr("MAX_BITRATE_KBPS", nb::int_(kMaxBitrateKbps));
  config.attr("SAFETY_MARGIN", nb::float_(kSafetyMargin));
  m.attr("DefaultAudioCompressionConfig") = config.build();

  rt::records::RecordBuilder b("AudioConstraint", kModule);
  b.doc("Limits an audio clip's duration in seconds or its encoded size in bytes.");
  b.base(base_constraint());
  b.field("unit", unit)
      .field("truncate_side", ty::optional(truncate_side), truncate_side.attr("RIGHT"));
  b.method("_load", &load, nb::arg("self"), nb::arg("item").none());
  b.method("_measure", &measure, nb::arg("self"), nb::arg("item").none(), nb::arg("loaded").none());
  b.method("_default_transform", &default_transform, nb::arg("self"), nb::arg("item").none(),
           nb::arg("loaded").none());
  b.method("_resolve_audio_format", &resolve_audio_format, nb::arg("self"), nb::arg("item").none());
  b.method("_check_ffmpeg_available", &check_ffmpeg_available, nb::arg("self"),
           nb::arg("audio_format").none());
  b.method("_calculate_target_bitrate_kbps", &target_bitrate_kbps, nb::arg("self"),
           nb::arg("max_bytes"), nb::arg("duration_ms"));
  b.method("_resize_bytes", &resize_bytes, nb::arg("self"), nb::arg("audio").none(),
           nb::arg("audio_format").none(), nb::arg("max_bytes"));
  nb::object cls = b.build();
  // Has to follow build, since registration looks up `_measure` on the finished class. No native
  // transform is registered, because default_transform needs the decoded clip.
  register_native_measure(cls, &byte_size);
  m.attr("AudioConstraint") = cls;
  rt::py::set_all(m, {"AudioConstraint", "AudioUnit", "DefaultAudioCompressionConfig"});
}

}  // namespace

void init_audio_constraint() {
  nb::module_ m = rt::py::define_module(kModule, "Audio content constraint schema.");
  // Defers the build function, so the enum and record are not made during init.
  rt::py::defer_module(m, &build_audio_constraint);
}

}  // namespace inference::schema::content_policy
