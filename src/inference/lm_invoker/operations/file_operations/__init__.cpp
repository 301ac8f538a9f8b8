// ravu_inference.lm_invoker.operations.file_operations: Modules concerning the file operations of
// an LM invoker.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Builds the file operations package: it defines the package module, runs the initialiser of each
// submodule and then exports the five operation classes under their submodule names. The base
// initialiser goes first because the Anthropic, Google and OpenAI ones look up FileOperations by
// its module path while building their subclasses.
void init_file_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.lm_invoker.operations.file_operations",
                            "Modules concerning the file operations of an LM invoker.", true);
  init_file_operations();
  init_anthropic_file_operations();
  init_google_file_operations();
  init_openai_file_operations();
  init_xai_file_operations();
  export_classes(pkg, {{"anthropic_file_operations", "AnthropicFileOperations"},
                       {"file_operations", "FileOperations"},
                       {"google_file_operations", "GoogleFileOperations"},
                       {"openai_file_operations", "OpenAIFileOperations"},
                       {"xai_file_operations", "XAIFileOperations"}});
}

}  // namespace inference::lm_invoker::operations
