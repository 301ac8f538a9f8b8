// ravu_inference.em_invoker: the EM invoker base, its vector fusers, the provider
// invokers and their factory.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference/em_invoker/modules.h"
#include "inference/modules.h"
#include "inference/providers.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker {

// The provider invokers: <ns>::<define>() makes ravu_inference.em_invoker.<module>.
#define EM(M, ns, define, module, Class, schema) namespace ns { void define(); }
#define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM, em, M)
#include "inference/providers.def"
#undef PROVIDER
#undef EM

namespace {

// The factory and the export list, once every invoker module is defined.
void finish_package(nb::module_& pkg) {
  init_build_em_invoker();
  // The package's exports, each from its module, sorted by module.
  std::pair<std::string_view, std::string_view> exports[] = {
#define EM(M, ns, define, module, Class, schema) {#module, #Class},
#define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM, em, M)
#include "inference/providers.def"
#undef PROVIDER
#undef EM
  };
  std::sort(std::begin(exports), std::end(exports));
  std::vector<std::string_view> names;
  for (const auto& [module, name] : exports) {
    names.push_back(name);
    std::string path = "ravu_inference.em_invoker." + std::string(module);
    rt::py::reexport(pkg, nb::module_::import_(path.c_str()), {name});
  }
  names.push_back("build_em_invoker");
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.em_invoker.build_em_invoker"),
                   {"build_em_invoker"});
  rt::py::set_all(pkg, names);
}

}  // namespace

void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.em_invoker",
      "Modules concerning the embedding model invokers used in Gen AI applications.", true);
  vector_fuser::init_package();
  init_schema_package();
  init_em_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.em_invoker.em_invoker"),
                   {"BaseEMInvoker"});
#define EM(M, ns, define, module, Class, schema) ns::define();
#define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM, em, M)
#include "inference/providers.def"
#undef PROVIDER
#undef EM
  // Last: gathers the invoker modules defined above.
  finish_package(pkg);
}

}  // namespace inference::em_invoker
