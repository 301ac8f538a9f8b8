// ravu_inference.input_transformer.build_input_transformer: an input transformer from
// its type and named options.
#include "inference/input_transformer/config.h"
#include "inference/input_transformer/modules.h"
#include "rt/py/module_tree.h"

namespace inference::input_transformer {

void init_build_input_transformer() {
  constexpr const char* kModule = "ravu_inference.input_transformer.build_input_transformer";
  nb::module_ m = rt::py::define_module(kModule, "Defines the input transformer factory.");
  // Leaves the work to build_transformer, giving it this family, the type and the options as a
  // dict. `none()` lets a None type through the binding, so build_transformer receives it. The
  // written signature stands in for the generated one, which could not name the types behind bare
  // handles.
  m.def(
      "build_input_transformer",
      [](nb::handle type, nb::kwargs kwargs) { return build_transformer(family(), type, kwargs); },
      nb::arg("type").none(), nb::arg("kwargs"),
      nb::sig("def build_input_transformer(type: InputTransformerType | str, **kwargs: Any) "
              "-> BaseInputTransformer"),
      "A new input transformer of `type` (an InputTransformerType or its value), built with "
      "the named options.");
  rt::py::set_all(m, {"build_input_transformer"});
}

}  // namespace inference::input_transformer
