// ravu_inference.prompt_builder.format_strategy: the template strategies. Like its
// modules, it has no export list.
#include "inference/prompt_builder/modules.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_builder::format_strategy {

void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.prompt_builder.format_strategy",
                                          "Prompt formatting strategies.", true);
  // The base strategy comes first because init_jinja_format_strategy() looks up
  // BasePromptFormattingStrategy by its dotted name and derives from it.
  init_format_strategy();
  init_jinja_format_strategy();
  init_string_format_strategy();
  // Both classes are looked up by path, which works only once the init calls above have created
  // them; the package then holds the same class objects.
  pkg.attr("JinjaFormatStrategy") = rt::py::lookup(
      "ravu_inference.prompt_builder.format_strategy.jinja_format_strategy.JinjaFormatStrategy");
  pkg.attr("StringFormatStrategy") = rt::py::lookup(
      "ravu_inference.prompt_builder.format_strategy.string_format_strategy.StringFormatStrategy");
}

}  // namespace inference::prompt_builder::format_strategy
