// ravu_inference.prompt_builder.format_strategy.format_strategy: the contract every
// template strategy follows.
#include "inference/prompt_builder/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_builder::format_strategy {
namespace {

constexpr const char* kModule = "ravu_inference.prompt_builder.format_strategy.format_strategy";

// Adds the entries of `mapping` to `into`, as `{**mapping}` does.
void merge(nb::dict& into, nb::handle mapping) {
  if (PyDict_Update(into.ptr(), mapping.ptr()) == 0) return;
  // PyDict_Update() reports an object without keys() as an AttributeError. Only that case becomes
  // the TypeError that `{**x}` gives; other errors, such as one raised inside keys(), pass
  // through.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  rt::py::raise_type_error("'" + class_name_of(mapping) + "' object is not a mapping");
}

// None and an empty mapping both give a new dict, so strategies built without defaults do not
// share one.
void init(nb::handle self, nb::object key_defaults) {
  // A non-empty mapping is kept itself: the caller's later changes show in later renders.
  nb::setattr(self, "key_defaults", truthy(key_defaults) ? key_defaults : nb::dict());
}

nb::list format(nb::handle self, nb::object template_, nb::object variables_map,
                nb::object extra_contents) {
  // A new dict is filled for each call, which leaves the defaults and the caller's map unchanged.
  // Defaults go in first, so later entries win: {"a": 1, "b": 2} with {"b": 3} renders with a = 1
  // and b = 3.
  nb::dict variables;
  merge(variables, self.attr("key_defaults"));
  if (truthy(variables_map)) merge(variables, variables_map);
  nb::list contents;
  // Looked up on the instance, so the subclass's method runs.
  contents.append(self.attr("_render_template")(template_, variables));
  // None or an empty sequence adds nothing, and the result is a list holding just the rendered
  // text.
  if (truthy(extra_contents))
    for (nb::handle item : extra_contents) contents.append(item);
  return contents;
}

}  // namespace

void init_format_strategy() {
  nb::module_ m =
      rt::py::define_module(kModule, "Defines the base of prompt formatting strategies.");
  rt::py::ClassBuilder b("BasePromptFormattingStrategy", kModule);
  b.doc(
      "Renders a prompt template with variables: the key defaults are merged under the "
      "variables, a subclass renders, and the text is followed by the extra contents.");
  b.method("__init__", &init, nb::arg("self"), nb::arg("key_defaults").none() = nb::none());
  b.method("format", &format, nb::arg("self"), nb::arg("template").none(),
           nb::arg("variables_map").none() = nb::none(),
           nb::arg("extra_contents").none() = nb::none(),
           "Renders `template` with the key defaults overlaid by `variables_map`; returns "
           "the rendered text followed by `extra_contents`.");
  // A subclass has to supply both methods; format() depends on the first, while nothing here calls
  // the second.
  b.abstract_method("_render_template", "Renders the template with the merged variables.");
  b.abstract_method("extract_keys", "The set of variable keys the template uses.");
  rt::py::method_types(b, "__init__", {{"key_defaults", "Mapping[str, Any] | None"}});
  rt::py::method_types(b, "format",
                          {{"template", "str"},
                           {"variables_map", "Mapping[str, Any] | None"},
                           {"extra_contents", "Sequence[str | Attachment] | None"},
                           {"return", "list[str | Attachment]"}});
  m.attr("BasePromptFormattingStrategy") = b.build();
}

}  // namespace inference::prompt_builder::format_strategy
