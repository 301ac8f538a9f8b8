// ravu_inference.input_transformer.input_transformer: the base of the transformers that
// rewrite a call's message list before it is validated.
#include "inference/input_transformer/modules.h"
#include "inference/transformer_config.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::input_transformer {
namespace {

constexpr const char* kModule = "ravu_inference.input_transformer.input_transformer";

// The logger is stored on each instance, so a subclass with its own `__init__` has to call this
// one, or set `_logger` itself, before it logs.
void init(nb::handle self) { nb::setattr(self, "_logger", class_logger(self)); }

}  // namespace

void init_input_transformer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the base input transformer.");
  rt::py::ClassBuilder b("BaseInputTransformer", kModule);
  b.doc("Rewrites the message list of a language-model call before it is validated. "
        "Subclasses implement `transform`.");
  b.method("__init__", &init, nb::arg("self"));
  // Only a name and a doc string are registered, no body: the rewriting has to come from the
  // subclass, as it does in the identity transformer.
  b.abstract_method("transform", "The messages the call is to use, from `messages`.");
  m.attr("BaseInputTransformer") = b.build();
  rt::py::set_all(m, {"BaseInputTransformer"});
}

}  // namespace inference::input_transformer
