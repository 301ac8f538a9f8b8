// ravu_inference.prompt_formatter: formatters that flatten messages into one prompt.
#include "inference/modules.h"
#include "inference/prompt_formatter/modules.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_formatter {
namespace {

// Registers the formatter package so that its contents are built at the first import. The callback
// initialises one module at a time and then copies its class onto the package, which makes the
// order of the calls matter.
constexpr const char* kPackage = "ravu_inference.prompt_formatter";

void bind(nb::module_& pkg, const char* module, const char* name) {
  // Imports the submodule by its full name, so its initialiser must have run before.
  pkg.attr(name) = nb::module_::import_((std::string(kPackage) + "." + module).c_str()).attr(name);
}

}  // namespace

// Created when first imported: the package root does not load the formatters.
void init_package() {
  rt::py::define_lazy_module(
      kPackage,
      [](nb::module_& pkg) {
        // Goes first because the agnostic and HuggingFace initialisers look up
        // `BasePromptFormatter` in this module.
        init_prompt_formatter();
        init_agnostic_prompt_formatter();
        bind(pkg, "agnostic_prompt_formatter", "AgnosticPromptFormatter");
        // Sets the class that `define_hub_formatter` derives from, so it has to run before any
        // initialiser that uses that helper.
        init_huggingface_prompt_formatter();
        bind(pkg, "huggingface_prompt_formatter", "HuggingFacePromptFormatter");
        init_llama_prompt_formatter();
        bind(pkg, "llama_prompt_formatter", "LlamaPromptFormatter");
        init_mistral_prompt_formatter();
        bind(pkg, "mistral_prompt_formatter", "MistralPromptFormatter");
        init_openai_prompt_formatter();
        bind(pkg, "openai_prompt_formatter", "OpenAIPromptFormatter");
        rt::py::set_all(pkg, {"AgnosticPromptFormatter", "HuggingFacePromptFormatter",
                              "LlamaPromptFormatter", "MistralPromptFormatter",
                              "OpenAIPromptFormatter"});
      },
      "Modules concerning the prompt formatters.", true);
}

}  // namespace inference::prompt_formatter
