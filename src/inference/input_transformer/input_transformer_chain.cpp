// ravu_inference.input_transformer.input_transformer_chain: runs input transformers in
// order, each on what the one before returned.
#include "inference/input_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::input_transformer {
namespace {

constexpr const char* kModule = "ravu_inference.input_transformer.input_transformer_chain";

// Keeps a reference to the given object, not a copy, so later changes to the caller's list show in
// the chain. None is accepted here and fails only when `transform` tries to iterate it.
void init(nb::handle self, nb::object transformers) {
  nb::setattr(self, "transformers", transformers);
}

// Calls the Python `build` of each element, so `configs` must hold configuration records: a bare
// type name is a str and has no `build`. Constructing through `cls` gives a subclass an instance
// of itself.
nb::object from_configs(nb::handle cls, nb::handle configs) {
  nb::list transformers;
  for (nb::handle config : configs) transformers.append(config.attr("build")());
  return cls(transformers);
}

nb::object transform(nb::handle self, nb::object messages) {
  // The list is read once: the transformers may not change it under the loop.
  nb::object transformers = self.attr("transformers");
  // `messages` is rebound on each pass, so [A, B] gives B.transform(A.transform(messages)) and an
  // empty list gives back the given object. An exception from one transformer leaves the loop, and
  // the later ones do not run.
  for (nb::handle transformer : transformers) messages = transformer.attr("transform")(messages);
  return messages;
}

}  // namespace

void init_input_transformer_chain() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the input transformer chain.");
  rt::py::ClassBuilder b("InputTransformerChain", kModule);
  b.doc("Applies a list of input transformers in order; each receives what the one before "
        "returned.");
  b.method("__init__", &init, nb::arg("self"), nb::arg("transformers").none());
  b.classmethod("from_configs", &from_configs, nb::arg("cls"), nb::arg("configs").none(),
                "A chain of the transformers built from `configs`, in order.");
  b.method("transform", &transform, nb::arg("self"), nb::arg("messages").none(),
           "The messages after every transformer, in list order.");
  rt::py::method_types(b, "__init__", {{"transformers", "list[BaseInputTransformer]"}});
  rt::py::method_types(b, "from_configs",
                          {{"configs", "Sequence[InputTransformer]"}, {"return", "Self"}});
  rt::py::method_types(b, "transform",
                          {{"messages", "list[Message]"}, {"return", "list[Message]"}});
  m.attr("InputTransformerChain") = b.build();
  rt::py::set_all(m, {"InputTransformerChain"});
}

}  // namespace inference::input_transformer
