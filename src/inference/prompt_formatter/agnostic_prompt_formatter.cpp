// ravu_inference.prompt_formatter.agnostic_prompt_formatter: message texts joined without
// role labels.
#include "inference/prompt_formatter/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_formatter {
namespace {

// Flattens a prompt into one string by dropping the role of each element and joining the texts.
// The constructor leaves the content separator to the base class and keeps only the message
// separator, which is read again at each formatting. The built class is held in a static handle
// because the constructor needs it to reach its base.
constexpr const char* kModule = "ravu_inference.prompt_formatter.agnostic_prompt_formatter";

rt::py::Immortal formatter_class;

void init(nb::handle self, nb::object message_separator, nb::object content_separator) {
  // Names this class rather than the type of `self`; with the latter, an instance of a subclass
  // would find this same constructor again and recurse without end.
  rt::py::super(*formatter_class, self).attr("__init__")(content_separator);
  nb::setattr(self, "message_separator", message_separator);
}

nb::object format_prompt(nb::handle self, nb::object prompt) {
  nb::list texts;
  // The pairs (user, `Hi`) and (assistant, `Hello`) leave the list `Hi`, `Hello`; the order of the
  // prompt is kept.
  for (nb::handle element : prompt) texts.append(role_and_text(element).second);
  return join(self.attr("message_separator"), texts);
}

}  // namespace

void init_agnostic_prompt_formatter() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the role-free prompt formatter.");
  nb::object base =
      rt::py::lookup("ravu_inference.prompt_formatter.prompt_formatter.BasePromptFormatter");
  m.attr("BasePromptFormatter") = base;
  rt::py::ClassBuilder b("AgnosticPromptFormatter", kModule);
  b.doc("Joins the messages' texts with `message_separator`, without role labels.");
  b.base(base);
  b.method("__init__", &init, nb::arg("self"), nb::arg("message_separator").none() = "\n",
           nb::arg("content_separator").none() = "\n");
  b.method("_format", &format_prompt, nb::arg("self"), nb::arg("prompt").none(),
           "The texts of the pairs joined with `message_separator`.");
  rt::py::method_types(b, "__init__",
                          {{"message_separator", "str"}, {"content_separator", "str"}});
  rt::py::method_types(b, "_format",
                          {{"prompt", "list[tuple[MessageRole, str]]"}, {"return", "str"}});
  // Must be set before the first instance is made, since `init` dereferences it.
  formatter_class = b.build();
  m.attr("AgnosticPromptFormatter") = *formatter_class;
}

}  // namespace inference::prompt_formatter
