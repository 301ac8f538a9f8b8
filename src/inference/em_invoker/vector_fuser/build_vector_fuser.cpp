// ravu_inference.em_invoker.vector_fuser.build_vector_fuser: the table of fuser types
// and the factory that builds a fuser from its type.
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/vector_fuser/fuser.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::vector_fuser {

// Maps each fuser type to its class and offers a Python factory that builds a fuser from a type
// and named options. The table lives in one function-local static, created empty on first use and
// filled by the init function, which also publishes the map as a module attribute. The factory
// reads that static on each call, so initialisation has to come first.
TransformerFamily& family() {
  static TransformerFamily f{"vector fuser", {}, {}, {}};
  return f;
}

void init_build_vector_fuser() {
  constexpr const char* kModule = "ravu_inference.em_invoker.vector_fuser.build_vector_fuser";
  nb::module_ m = rt::py::define_module(kModule, "Defines the vector fuser factory.");
  TransformerFamily& f = family();
  f.types = rt::py::lookup("ravu_inference.schema.enums.VectorFuserType");
  nb::dict map;
  // The lookup goes through the finished module, so the average and sum modules must be
  // initialised before this one.
  map[f.types.attr("AVERAGE")] = rt::py::lookup(std::string(kPackage) +
                                                ".average_vector_fuser.AverageVectorFuser");
  map[f.types.attr("SUM")] = rt::py::lookup(std::string(kPackage) + ".sum_vector_fuser.SumVectorFuser");
  f.type_map = map;
  m.attr("VECTOR_FUSER_TYPE_MAP") = map;
  rt::py::module_types(m,
                       {{"VECTOR_FUSER_TYPE_MAP", "dict[VectorFuserType, type[BaseVectorFuser]]"}});
  m.def(
      "build_vector_fuser",
      [](nb::handle type, nb::kwargs kwargs) { return build_transformer(family(), type, kwargs); },
      nb::arg("type_").none(), nb::arg("kwargs"),
      nb::sig(
          "def build_vector_fuser(type_: VectorFuserType | str, **kwargs: Any) -> BaseVectorFuser"),
      "A new vector fuser of `type_` (a VectorFuserType or its value), built with the named "
      "options.");
  rt::py::set_all(m, {"VECTOR_FUSER_TYPE_MAP", "build_vector_fuser"});
}

}  // namespace inference::em_invoker::vector_fuser
