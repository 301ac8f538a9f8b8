// ravu_inference.output_transformer.json_output_transformer: a text item that holds one
// JSON object becomes a structured item holding the parsed object.
#include "inference/output_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"

namespace inference::output_transformer {
namespace {

constexpr const char* kModule = "ravu_inference.output_transformer.json_output_transformer";
constexpr const char* kParseFailed =
    "Failed to parse JSON string from LM output. Fallback to original output.";

// The span from the first "{" to the last "}" is parsed with json.loads at its defaults
// (NaN accepted, the last of repeated names kept, integers of any size). Model text that
// does not parse, whatever the reason, leaves the item as it was.
nb::list transform_output_item(nb::handle self, nb::handle item) {
  static constinit rt::py::Once text_type{[] { return output_type("TEXT"); }};
  static constinit rt::py::Once structured_type{[] { return output_type("STRUCTURED"); }};
  static constinit rt::py::Once loads{[] { return rt::py::lookup("json.loads"); }};
  if (!item_type_is(item, text_type.get())) return single(item);
  nb::object text = get_attr(item, names().output);
  if (!PyUnicode_Check(text.ptr())) return single(item);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  Py_ssize_t first = PyUnicode_FindChar(text.ptr(), '{', 0, n, 1);
  Py_ssize_t last = PyUnicode_FindChar(text.ptr(), '}', 0, n, -1);
  if (first == -2 || last == -2) throw nb::python_error();
  if (first < 0 || last < 0 || last < first) return single(item);
  nb::object span = nb::steal(PyUnicode_Substring(text.ptr(), first, last + 1));
  if (!span.is_valid()) throw nb::python_error();
  PyObject* parsed = PyObject_CallOneArg(loads.ptr(), span.ptr());
  if (!parsed) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError))
      throw nb::python_error();
    PyErr_Clear();
    rt::py::Logger(self.attr("_logger")).warning(kParseFailed);
    return single(item);
  }
  return single(make_item(structured_type.get(), nb::steal(parsed)));
}

}  // namespace

void init_json_output_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the JSON output transformer.");
  rt::py::ClassBuilder b("JSONOutputTransformer", kModule);
  b.doc("Turns a text output item that holds one JSON object into a structured item holding "
        "the parsed object; the prose around the object is dropped. Text that does not parse "
        "stays as it is, with a warning. Streamed events pass unchanged.");
  b.base(package_class("identity_output_transformer", "IdentityOutputTransformer"));
  b.method("_transform_output_item", &transform_output_item, nb::arg("self"),
           nb::arg("output_item").none(),
           "A structured item for a text item holding a JSON object, else the item itself.");
  rt::py::method_types(b, "_transform_output_item",
                          {{"output_item", "LMOutputItem"}, {"return", "list[LMOutputItem]"}});
  m.attr("JSONOutputTransformer") = b.build();
  rt::py::set_all(m, {"JSONOutputTransformer"});
}

}  // namespace inference::output_transformer
