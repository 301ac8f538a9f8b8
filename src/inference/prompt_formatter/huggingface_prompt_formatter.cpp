// ravu_inference.prompt_formatter.huggingface_prompt_formatter: messages rendered through
// the chat template of a HuggingFace tokenizer.
//
// transformers is an optional extra: it is imported when a formatter is built.
#include <string>

#include "inference/companion.h"
#include "inference/prompt_formatter/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_formatter {
namespace {

// Renders messages with the chat template that comes with a model's tokenizer. Construction runs
// the base constructor and then loads the tokenizer onto the instance, where formatting later
// finds it. An OSError while loading is raised again with instructions for the user. A helper
// derives further formatters that differ in their hub prefix and default model; it needs the class
// built by this module's initialiser, so that has to run first.
constexpr const char* kModule = "ravu_inference.prompt_formatter.huggingface_prompt_formatter";

constexpr std::string_view kLoadErrorMessage =
    "Failed to load tokenizer because either the provided model name or path is incorrect\n"
    "or you have no access to the model's repository. Please make sure that:\n"
    "1. The model name or path is either a valid model name or a local folder.\n"
    "2. You have access to the model's repository (https://huggingface.co/{path}) "
    "(Only for gated models).\n"
    "3. You have logged in to HuggingFace in your system. This can be done as follows:\n"
    "   3.1. Install huggingface_hub: ```pip install huggingface_hub```\n"
    "   3.2. Login to HuggingFace: ```huggingface-cli login```\n"
    "   3.3. Enter your HuggingFace token.";

rt::py::Immortal formatter_class;

std::string load_error_message(std::string_view path) {
  std::string message(kLoadErrorMessage);
  constexpr std::string_view placeholder = "{path}";
  // Replaces the first occurrence only. The message constant must keep its placeholder: without it
  // `find` returns `npos` and `replace` throws `std::out_of_range`.
  message.replace(message.find(placeholder), placeholder.size(), path);
  return message;
}

void init(nb::handle self, nb::object model_name_or_path, nb::object content_separator) {
  rt::py::super(*formatter_class, self).attr("__init__")(content_separator);
  // Called through the instance, so a subclass can load its tokenizer in another way. An error
  // here makes the construction fail, so no formatter without a tokenizer is returned.
  self.attr("_load_tokenizer")(model_name_or_path);
}

// A wrong name or path, or a gated repository, is reported by the library as an OSError.
void load_tokenizer(nb::handle self, nb::object path) {
  try {
    static constinit rt::py::Once check{[] { return optional_packages_check(kModule); }};
    // Comes before the import, and names the extra that provides the package.
    check("transformers", nb::arg("extras") = "huggingface");
    nb::object auto_tokenizer = rt::py::import("transformers").attr("AutoTokenizer");
    nb::setattr(self, "tokenizer", auto_tokenizer.attr("from_pretrained")(path));
  } catch (nb::python_error& e) {
    // Only OSError and its subclasses get the long message. Others, such as an ImportError, pass
    // on unchanged.
    if (!e.matches(PyExc_OSError)) throw;
    nb::object cause = rt::py::error_value(e);
    // The new error is again an OSError, so callers that catch that type still do, and the
    // library's own error stays attached as its cause.
    rt::py::raise_from(PyExc_OSError, load_error_message(rt::py::str(path)), cause);
  }
}

nb::object format_prompt(nb::handle self, nb::object prompt) {
  nb::list conversation;
  for (nb::handle element : prompt) {
    auto [role, text] = role_and_text(element);
    // A new dict for each pair, because the list stores references: one shared dict would make
    // every entry show the last message.
    nb::dict message;
    message["role"] = role;
    message["content"] = text;
    conversation.append(message);
  }
  // With `tokenize` false the tokenizer returns the rendered text; by default it would return
  // token ids.
  return self.attr("tokenizer")
      .attr("apply_chat_template")(conversation, nb::arg("tokenize") = false);
}

}  // namespace

void define_hub_formatter(const char* name, const char* module, const char* doc, const char* prefix,
                          const char* default_model) {
  nb::module_ m = rt::py::define_module(module, doc);
  // Dereferences the class set by `init_huggingface_prompt_formatter`, which must therefore have
  // run.
  nb::object base = nb::borrow(*formatter_class);
  m.attr("HuggingFacePromptFormatter") = base;
  rt::py::ClassBuilder b(name, module);
  b.doc(doc);
  b.base(base);
  // The constructor lambda outlives this call, so it captures an own copy of the prefix instead of
  // the caller's pointer.
  std::string hub_prefix(prefix);
  b.method(
      "__init__",
      [base, hub_prefix](nb::handle self, nb::object model_name, nb::object content_separator) {
        // The prefix is joined as it stands, with no separator added: `org/` and `model` give
        // `org/model`, so a prefix has to bring its own slash.
        std::string path = hub_prefix + rt::py::str(model_name);
        // Calls the parent constructor on the class itself, so `self` is passed explicitly. That
        // constructor then continues from `formatter_class` to the base, not from the type of
        // `self`, which would lead back to it.
        base.attr("__init__")(self, path, content_separator);
      },
      nb::arg("self"), nb::arg("model_name").none() = default_model,
      nb::arg("content_separator").none() = "\n");
  rt::py::method_types(b, "__init__", {{"model_name", "str"}, {"content_separator", "str"}});
  m.attr(name) = b.build();
}

void init_huggingface_prompt_formatter() {
  nb::module_ m =
      rt::py::define_module(kModule, "Defines the HuggingFace chat-template formatter.");
  nb::object base =
      rt::py::lookup("ravu_inference.prompt_formatter.prompt_formatter.BasePromptFormatter");
  m.attr("BasePromptFormatter") = base;
  // Published with its placeholder still in place; the path is filled in only when an error is
  // raised.
  m.attr("TOKENIZER_LOAD_ERROR_MESSAGE") =
      nb::str(kLoadErrorMessage.data(), kLoadErrorMessage.size());
  rt::py::ClassBuilder b("HuggingFacePromptFormatter", kModule);
  b.doc(
      "Renders messages through the chat template of the tokenizer of a HuggingFace "
      "model, named by its hub repository or a local folder.");
  b.base(base);
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name_or_path").none(),
           nb::arg("content_separator").none() = "\n");
  b.method("_format", &format_prompt, nb::arg("self"), nb::arg("prompt").none(),
           "The chat template rendered over the (role, text) pairs, without tokenising.");
  b.method("_load_tokenizer", &load_tokenizer, nb::arg("self"), nb::arg("path").none(),
           "Loads the tokenizer of `path`; an OSError becomes the load error.");
  rt::py::method_types(b, "__init__",
                          {{"model_name_or_path", "str"}, {"content_separator", "str"}});
  rt::py::method_types(b, "_format",
                          {{"prompt", "list[tuple[MessageRole, str]]"}, {"return", "str"}});
  rt::py::method_types(b, "_load_tokenizer", {{"path", "str"}});
  // Stored for two users: the constructor above, for its `super` call, and `define_hub_formatter`,
  // as the parent of the classes it builds.
  formatter_class = b.build();
  m.attr("HuggingFacePromptFormatter") = *formatter_class;
}

}  // namespace inference::prompt_formatter
