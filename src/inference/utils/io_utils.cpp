// ravu_inference.utils.io_utils: telling Base64-encoded media from plain text.
#include <exception>
#include <optional>
#include <string>

#include "inference/companion.h"
#include "inference/utils/modules.h"
#include "rt/base/codec/base64.h"
#include "rt/codec/libmagic.h"
#include "rt/py/module_tree.h"
#include "rt/py/unlocked.h"

namespace inference::utils {
namespace {

// Decides whether a string is encoded media: it is decoded strictly, the type of the bytes is
// detected with libmagic, and that type is matched against shell patterns. Success returns bytes;
// a string that does not qualify comes back as the same object, so callers can tell the outcomes
// apart by type.
constexpr const char* kModule = "ravu_inference.utils.io_utils";
constexpr const char* kNotBase64 = "Value is not valid base64, returning original string.";

rt::py::Logger logger;
rt::py::Immortal default_mimetypes;

// Strict Base64 of the text `value` (non-ASCII text is no Base64).
std::optional<std::string> decode_strict(nb::handle value) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object and stays valid while `value` lives, so no copy is made.
  // Encoding fails on lone surrogates, and the pending error must be cleared before returning
  // normally.
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  rt::base::codec::Base64Error error;
  return rt::base::codec::base64_decode_strict(std::string_view(text, static_cast<size_t>(size)), error);
}

bool matches_any(const std::string& mime, nb::handle patterns) {
  static constinit rt::py::Once fnmatchcase{[] { return rt::py::lookup("fnmatch.fnmatchcase"); }};
  nb::str name(mime.c_str());
  for (nb::handle pattern : patterns) {
    if (nb::cast<bool>(fnmatchcase(name, pattern))) return true;
  }
  return false;
}

void log_unexpected(nb::handle error) {
  logger.object().attr("error")("Unexpected error while decoding base64: %s", error);
}

// The decoded bytes when `value` is strict Base64 of a type `allowed_mimetypes` admits
// (or of any type when it is None); `value` itself otherwise.
nb::object base64_to_bytes(nb::handle value, nb::handle allowed_mimetypes) {
  // The binding admits None, so it arrives here and is refused like other non-strings.
  if (!PyUnicode_Check(value.ptr())) rt::py::raise_value_error("Input must be a string.");
  std::optional<std::string> data = decode_strict(value);
  if (!data) {
    logger.debug(kNotBase64);
    return nb::borrow(value);
  }
  nb::bytes decoded(data->data(), data->size());
  if (allowed_mimetypes.is_none()) return decoded;

  std::string mime;
  try {
    // Detection touches only the C++ string, so other Python threads may run meanwhile. The guard
    // is destroyed during unwinding, before the handler below runs, so logging there holds the GIL
    // again.
    rt::py::WithoutGil unlocked;
    mime = rt::codec::libmagic_mime_type(*data);
  } catch (const std::exception& e) {
    log_unexpected(nb::str(e.what()));
    return nb::borrow(value);
  }
  try {
    if (!mime.empty() && matches_any(mime, allowed_mimetypes)) return decoded;
  } catch (nb::python_error& e) {
    // Unusable patterns fall back quietly and other ordinary exceptions are logged as errors, but
    // KeyboardInterrupt and its like propagate.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
      logger.debug(kNotBase64);
    } else if (e.matches(PyExc_Exception)) {
      log_unexpected(rt::py::error_value(e));
    } else {
      throw;
    }
  }
  return nb::borrow(value);
}

}  // namespace

void init_io_utils() {
  nb::module_ m = rt::py::define_module(kModule, "Defines input and output utilities.");
  logger = companion_logger(kModule);
  // Must be set before the function is registered, which reads it as the default argument. A tuple
  // keeps that shared default unchangeable.
  default_mimetypes = nb::make_tuple("image/*", "audio/*", "video/*");
  m.attr("DEFAULT_BASE64_ALLOWED_MIMETYPES") = *default_mimetypes;
  m.def("base64_to_bytes", &base64_to_bytes, nb::arg("value").none(), nb::kw_only(),
        nb::arg("allowed_mimetypes").none() = *default_mimetypes,
        "The bytes of `value` when it is strict Base64 of a MIME type matching one of "
        "`allowed_mimetypes` (shell patterns; None admits any), else `value` itself.");
  rt::py::set_all(m, {"base64_to_bytes"});
}

}  // namespace inference::utils
