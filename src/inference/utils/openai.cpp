// ravu_inference.utils.openai: status codes, embedded errors and endpoint paths of
// OpenAI-compatible services.
#include <string>

#include "inference/utils/modules.h"
#include "rt/py/module_tree.h"

namespace inference::utils {
namespace {

constexpr const char* kModule = "ravu_inference.utils.openai";
constexpr const char* kEmbeddedErrorMessage =
    "The model provider reported an error in the response.";

// An HTTP status from a provider's code: integers as they are (booleans excluded), texts of
// ASCII digits as their value; anything else gives None.
nb::object coerce_openai_status_code(nb::handle value) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v)) return nb::none();
  if (PyLong_Check(v)) return nb::borrow(value);
  if (!PyUnicode_Check(v)) return nb::none();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(v, &size);
  if (!text) {  // lone surrogates: not digits either
    PyErr_Clear();
    return nb::none();
  }
  std::string_view digits(text, static_cast<size_t>(size));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return nb::none();
  // Leading zeros are dropped first, so only a text of thousands of significant digits
  // can meet the interpreter's conversion limit; such a text is no status either.
  size_t first = digits.find_first_not_of('0');
  std::string significant(first == std::string_view::npos ? "0" : digits.substr(first));
  PyObject* number = PyLong_FromString(significant.c_str(), nullptr, 10);
  if (!number) {
    PyErr_Clear();
    return nb::none();
  }
  return nb::steal(number);
}

nb::object build_openai_embedded_error(nb::handle message, nb::handle code, nb::handle status_code) {
  bool has_text = PyUnicode_Check(message.ptr()) && PyUnicode_GetLength(message.ptr()) > 0;
  nb::object text = has_text ? nb::borrow(message) : nb::object(nb::str(kEmbeddedErrorMessage));
  nb::object error = nb::steal(PyObject_CallOneArg(PyExc_Exception, text.ptr()));
  if (!error.is_valid()) throw nb::python_error();
  error.attr("code") = code;
  // A separately reported status wins; a numeric code is the fallback.
  nb::object status = coerce_openai_status_code(status_code);
  if (status.is_none() || !PyObject_IsTrue(status.ptr())) status = coerce_openai_status_code(code);
  error.attr("status_code") = status;
  return error;
}

const std::string& default_url() {
  static constinit rt::py::OnceValue<std::string> url{[] {
    return nb::cast<std::string>(rt::py::lookup("ravu_inference.constants.OPENAI_DEFAULT_URL"));
  }};
  return *url;
}

nb::object get_openai_model_id_path(nb::handle base_url) {
  std::string url = rt::py::text_argument(base_url, "base_url");
  size_t end = url.find_last_not_of('/');
  url.resize(end == std::string::npos ? 0 : end + 1);
  if (url == default_url()) return nb::none();
  return nb::borrow(base_url);
}

}  // namespace

void init_openai() {
  nb::module_ m = rt::py::define_module(kModule, "Defines OpenAI-related utility functions.");
  m.def("coerce_openai_status_code", &coerce_openai_status_code, nb::arg("value").none(),
        nb::sig("def coerce_openai_status_code(value: object) -> int | None"),
        "An integer HTTP status from `value` (an integer or a text of decimal digits), or None.");
  m.def("build_openai_embedded_error", &build_openai_embedded_error, nb::arg("message").none(),
        nb::arg("code").none(), nb::arg("status_code").none() = nb::none(),
        nb::sig("def build_openai_embedded_error(message: str | None, code: str | int | None, "
                "status_code: int | str | None = None) -> Exception"),
        "A plain Exception for an error a provider embeds in a response, carrying `code` and "
        "`status_code`.");
  m.def("get_openai_model_id_path", &get_openai_model_id_path, nb::arg("base_url"),
        nb::sig("def get_openai_model_id_path(base_url: str | None) -> str | None"),
        "None for the default OpenAI endpoint, otherwise `base_url` itself.");
  rt::py::set_all(m, {"build_openai_embedded_error", "coerce_openai_status_code",
                      "get_openai_model_id_path"});
}

}  // namespace inference::utils
