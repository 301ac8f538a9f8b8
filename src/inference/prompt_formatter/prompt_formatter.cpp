// ravu_inference.prompt_formatter.prompt_formatter: the base of the formatters that
// flatten a message list into one prompt string.
#include "inference/prompt_formatter/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_formatter {
namespace {

// Turns a list of messages into one prompt string in two steps: the contents of each message are
// reduced to a single text, then the (role, text) pairs are handed to `_format`, which a subclass
// supplies. `format` reaches both steps through attributes of `self`, so an override in a Python
// or C++ subclass takes effect. The helpers `role_and_text` and `join` are shared with the other
// formatter modules, which use them to take the pairs apart and put the entries together.
constexpr const char* kModule = "ravu_inference.prompt_formatter.prompt_formatter";

void init(nb::handle self, nb::object content_separator) {
  nb::setattr(self, "content_separator", content_separator);
}

nb::object format(nb::handle self, nb::object messages) {
  // Bound once before the loop, so one lookup serves all the messages and still finds a subclass's
  // override.
  nb::object format_content = self.attr("_format_content");
  nb::list prompt;
  for (nb::handle message : messages)
    prompt.append(nb::make_tuple(message.attr("role"), format_content(message.attr("contents"))));
  return self.attr("_format")(prompt);
}

// The texts among the contents, joined; attachments, tool calls, tool results and
// thinking carry no prompt text.
nb::object format_content(nb::handle self, nb::object content) {
  // With the separator "\n", the contents "a", an attachment and "b" give "a\nb". Contents without
  // a string give an empty text, and `format` still keeps the pair of that message.
  nb::list texts;
  for (nb::handle item : content)
    if (PyUnicode_Check(item.ptr())) texts.append(item);
  return join(self.attr("content_separator"), texts);
}

}  // namespace

std::pair<nb::object, nb::object> role_and_text(nb::handle element) {
  nb::tuple pair(element);
  // The size is checked before the indexing below, so an element of one or three values ends as a
  // ValueError and not as a read outside the tuple.
  if (pair.size() != 2)
    rt::py::raise_value_error("Expected a (role, text) pair, got " + std::to_string(pair.size()) +
                              " values.");
  return {pair[0], pair[1]};
}

nb::object join(nb::handle separator, nb::handle texts) {
  // Returns null with a Python error set when an item is not a string; the throw passes that error
  // on. An empty list gives an empty string.
  PyObject* joined = PyUnicode_Join(separator.ptr(), texts.ptr());
  if (!joined) throw nb::python_error();
  return nb::steal(joined);
}

void init_prompt_formatter() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the base prompt formatter.");
  rt::py::ClassBuilder b("BasePromptFormatter", kModule);
  b.doc(
      "Flattens messages into one prompt string: each message becomes a (role, text) "
      "pair, its texts joined with `content_separator`, and `_format` joins the pairs.");
  b.method("__init__", &init, nb::arg("self"), nb::arg("content_separator").none() = "\n");
  b.method("format", &format, nb::arg("self"), nb::arg("messages").none(),
           "The prompt string of the messages.");
  b.abstract_method("_format", "The prompt string of the (role, text) pairs `messages`.");
  b.method("_format_content", &format_content, nb::arg("self"), nb::arg("content").none(),
           "The text contents joined with `content_separator`.");
  rt::py::method_types(b, "__init__", {{"content_separator", "str"}});
  rt::py::method_types(b, "format", {{"messages", "list[Message]"}, {"return", "str"}});
  rt::py::method_types(b, "_format_content",
                          {{"content", "list[MessageContent]"}, {"return", "str"}});
  m.attr("BasePromptFormatter") = b.build();
}

}  // namespace inference::prompt_formatter
