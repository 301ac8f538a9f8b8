// ravu_inference.prompt_formatter.openai_prompt_formatter: one "Role: text" entry per
// message.
#include "inference/prompt_formatter/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_formatter {
namespace {

// Renders a conversation as plain text by supplying the `_format` step of the base formatter. The
// inherited `format` builds the list of (role, text) pairs and passes it to `_format`, which turns
// each pair into one entry and joins the entries with a newline. The base class is looked up while
// this module is being initialised, so it has to be resolvable by then.
constexpr const char* kModule = "ravu_inference.prompt_formatter.openai_prompt_formatter";

nb::object format_prompt(nb::handle, nb::object prompt) {
  static constinit rt::py::Once newline{[] { return nb::str("\n"); }};
  nb::list entries;
  for (nb::handle element : prompt) {
    auto [role, text] = role_and_text(element);
    nb::object label = nb::str(role).attr("title")();
    // `%S` applies str() to its argument, so the label "User" and the text "Hi" give "User: Hi".
    // The result is a new reference, which the steal below hands to the list.
    PyObject* entry = PyUnicode_FromFormat("%S: %S", label.ptr(), text.ptr());
    if (!entry) throw nb::python_error();
    entries.append(nb::steal(entry));
  }
  return join(*newline, entries);
}

}  // namespace

void init_openai_prompt_formatter() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the OpenAI-style prompt formatter.");
  nb::object base =
      rt::py::lookup("ravu_inference.prompt_formatter.prompt_formatter.BasePromptFormatter");
  m.attr("BasePromptFormatter") = base;
  rt::py::ClassBuilder b("OpenAIPromptFormatter", kModule);
  b.doc("One line per message: the title-cased role, a colon and the text.");
  b.base(base);
  b.method("_format", &format_prompt, nb::arg("self"), nb::arg("prompt").none(),
           "The \"Role: text\" entries of the pairs, one per line.");
  rt::py::method_types(b, "_format",
                          {{"prompt", "list[tuple[MessageRole, str]]"}, {"return", "str"}});
  m.attr("OpenAIPromptFormatter") = b.build();
}

}  // namespace inference::prompt_formatter
