// ravu_inference.em_invoker.vector_fuser: the strategies that fuse the vectors of one
// mixed-modality item into one vector.
#include <string>

#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/vector_fuser/fuser.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::vector_fuser {

void init_package() {
  nb::module_ pkg = rt::py::define_module(kPackage, "Modules concerning the vector fusers.", true);
  init_vector_fuser();
  init_average_vector_fuser();
  init_sum_vector_fuser();
  init_build_vector_fuser();
  auto from = [](const char* module) {
    return nb::module_::import_((std::string(kPackage) + "." + module).c_str());
  };
  rt::py::reexport(pkg, from("average_vector_fuser"), {"AverageVectorFuser"});
  rt::py::reexport(pkg, from("sum_vector_fuser"), {"SumVectorFuser"});
  // The function replaces the module of the same name as the package's attribute; the
  // module stays importable by its full name.
  rt::py::reexport(pkg, from("build_vector_fuser"), {"build_vector_fuser"});
  rt::py::set_all(pkg, {"AverageVectorFuser", "SumVectorFuser", "build_vector_fuser"});
}

}  // namespace inference::em_invoker::vector_fuser
