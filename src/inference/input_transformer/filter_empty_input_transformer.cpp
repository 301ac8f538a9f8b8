// ravu_inference.input_transformer.filter_empty_input_transformer: drops blank text
// contents and refuses a message left without any content.
#include "inference/input_transformer/modules.h"
#include "inference/records.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::input_transformer {
namespace {

constexpr const char* kModule = "ravu_inference.input_transformer.filter_empty_input_transformer";

// True when `text` has a character that str.strip() keeps: every Unicode whitespace
// character counts as blank, zero-width spaces do not.
bool has_content(PyObject* text) {
  // Reads the characters in the string's own storage width, without making a stripped copy. `text`
  // must be a str, which transform checks before calling.
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // Stops at the first character that is not blank; for an empty string the loop does not run and
  // the answer is false.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
  return false;
}

// Builds a fresh list in the order given and does not modify the incoming messages. An error on
// one message ends the whole call, so no partial result is returned.
nb::list transform(nb::handle, nb::handle messages) {
  nb::list result;
  for (nb::handle message : messages) {
    // Only str contents can be dropped; other kinds are kept unexamined. With "", "  ", "hi" and
    // an image, the list becomes "hi" and the image.
    nb::list contents;
    for (nb::handle content : message.attr("contents"))
      if (!PyUnicode_Check(content.ptr()) || has_content(content.ptr())) contents.append(content);
    // Also catches a message whose contents were empty from the start, not just one that lost them
    // to the filter.
    if (nb::len(contents) == 0)
      rt::py::raise_value_error(
          "Message must have at least one non-empty content. Invalid message: " +
          rt::py::str(message));
    // A new message is made even when nothing was dropped, with role and metadata taken from the
    // original.
    result.append(records::message(nb::arg("role") = message.attr("role"),
                               nb::arg("contents") = contents,
                               nb::arg("metadata") = message.attr("metadata")));
  }
  return result;
}

}  // namespace

void init_filter_empty_input_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the filter-empty input transformer.");
  rt::py::ClassBuilder b("FilterEmptyInputTransformer", kModule);
  b.doc("Removes the text contents that are empty or only whitespace from each message; a "
        "message left without any content is refused with a ValueError.");
  // The base class is looked up by name when this function runs, so the module holding it must
  // already be defined.
  b.base(rt::py::lookup("ravu_inference.input_transformer.input_transformer.BaseInputTransformer"));
  // `none()` admits None for `messages`, but iterating over it in transform then raises a
  // TypeError.
  b.method("transform", &transform, nb::arg("self"), nb::arg("messages").none(),
           "New messages without blank text contents, one for each given message.");
  rt::py::method_types(b, "transform",
                          {{"messages", "list[Message]"}, {"return", "list[Message]"}});
  m.attr("FilterEmptyInputTransformer") = b.build();
  rt::py::set_all(m, {"FilterEmptyInputTransformer"});
}

}  // namespace inference::input_transformer
