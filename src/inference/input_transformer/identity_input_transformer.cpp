// ravu_inference.input_transformer.identity_input_transformer: passes messages through.
#include "inference/input_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::input_transformer {

// The base class is looked up by its dotted name while this class is being built, so the module
// that defines BaseInputTransformer has to be initialised first.
void init_identity_input_transformer() {
  constexpr const char* kModule = "ravu_inference.input_transformer.identity_input_transformer";
  nb::module_ m = rt::py::define_module(kModule, "Defines the identity input transformer.");
  rt::py::ClassBuilder b("IdentityInputTransformer", kModule);
  b.doc("Returns the given message list itself.");
  b.base(rt::py::lookup("ravu_inference.input_transformer.input_transformer.BaseInputTransformer"));
  // Hands back the same Python object without copying or checking it, so a caller that changes the
  // result changes its own list. `.none()` admits None, which comes back as None.
  b.method(
      "transform", [](nb::handle, nb::object messages) { return messages; }, nb::arg("self"),
      nb::arg("messages").none(), "The given list itself.");
  rt::py::method_types(b, "transform",
                          {{"messages", "list[Message]"}, {"return", "list[Message]"}});
  m.attr("IdentityInputTransformer") = b.build();
  rt::py::set_all(m, {"IdentityInputTransformer"});
}

}  // namespace inference::input_transformer
