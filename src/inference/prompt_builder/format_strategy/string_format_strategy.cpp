// ravu_inference.prompt_builder.format_strategy.string_format_strategy: single-brace
// placeholders filled by the interpreter's own `str.format`.
#include "inference/prompt_builder/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_builder::format_strategy {
namespace {

// Fills a template by collecting one value for each of its keys and passing them to Python's
// `str.format` as named arguments. The keys come from a shared regular expression, looked up once.
// Rendering goes through the instance for both `extract_keys` and `key_defaults`, so a subclass
// can replace either. The initialiser derives the Python class from a base found by its dotted
// path, so that base must be resolvable by then.
constexpr const char* kModule =
    "ravu_inference.prompt_builder.format_strategy.string_format_strategy";

nb::handle key_pattern() {
  static constinit rt::py::Once pattern{
      [] { return rt::py::lookup("ravu_inference.constants.KEY_EXTRACTOR_REGEX"); }};
  return *pattern;
}

nb::object extract_keys(nb::handle, nb::object template_) {
  // The prompt builder passes both of its templates here, even one that is None, and `findall`
  // would reject None.
  if (template_.is_none()) return nb::set();
  // `findall` lists repeated keys again; the set leaves one of each, so a key used twice is looked
  // up once.
  return nb::set(key_pattern().attr("findall")(template_));
}

// Each key of the template takes its value from the variables, else from the key
// defaults; the template is then formatted with exactly those named arguments.
nb::object render(nb::handle self, nb::handle template_, nb::handle variables_map) {
  // Taken from the `str` type rather than from an instance, so the template has to be passed as
  // the first positional argument.
  static constinit rt::py::Once str_format{
      [] { return nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("format"); }};
  nb::dict arguments;
  nb::object defaults;
  for (nb::handle key : self.attr("extract_keys")(template_)) {
    int present = PySequence_Contains(variables_map.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    // The defaults are read only at the first key the variables lack, then kept for the rest of
    // the loop.
    if (!present && !defaults.is_valid()) defaults = self.attr("key_defaults");
    // A key found nowhere raises the mapping's KeyError, which names it.
    PyObject* value = PyObject_GetItem(present ? variables_map.ptr() : defaults.ptr(), key.ptr());
    if (!value) throw nb::python_error();
    // With the keys `a` and `b`, variables `{a: 1, c: 3}` and defaults `{a: 9, b: 2}`, the
    // arguments become `{a: 1, b: 2}`: the variables win and `c` is not passed on.
    arguments[key] = nb::steal(value);
  }
  nb::tuple positional = nb::make_tuple(template_);
  PyObject* text = PyObject_Call(str_format.ptr(), positional.ptr(), arguments.ptr());
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

nb::object render_template(nb::handle self, nb::object template_, nb::object variables_map) {
  try {
    // A None template has no keys, but `str.format` then rejects it with a TypeError, which the
    // handler below turns into a ValueError like a missing key.
    return render(self, template_, variables_map);
  } catch (nb::python_error& e) {
    raise_value_error_from(e, "Failed to format string template: ");
  }
}

}  // namespace

void init_string_format_strategy() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines the prompt formatting strategy of single-brace placeholders.");
  nb::object base = rt::py::lookup(
      "ravu_inference.prompt_builder.format_strategy.format_strategy.BasePromptFormattingStrategy");
  m.attr("BasePromptFormattingStrategy") = base;
  rt::py::ClassBuilder b("StringFormatStrategy", kModule);
  b.doc("Fills `{name}` placeholders with `str.format`; doubled braces are literal braces.");
  b.base(base);
  b.method("_render_template", &render_template, nb::arg("self"), nb::arg("template").none(),
           nb::arg("variables_map").none(), "Renders the template; fails with a `ValueError`.");
  b.method("extract_keys", &extract_keys, nb::arg("self"), nb::arg("template").none() = nb::none(),
           "The set of the texts between single braces of the template.");
  rt::py::method_types(b, "_render_template",
                          {{"template", "str"}, {"variables_map", "Mapping[str, Any]"},
                           {"return", "str"}});
  rt::py::method_types(b, "extract_keys", {{"template", "str | None"}, {"return", "set[str]"}});
  m.attr("StringFormatStrategy") = b.build();
}

}  // namespace inference::prompt_builder::format_strategy
