// ravu_inference.exceptions.extractor_strategy: the classification strategies.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference/exceptions/modules.h"
#include "inference/providers.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {

// One per provider strategy: init_<module>() makes
// ravu_inference.exceptions.extractor_strategy.<module> (the `strategy` facet of the
// provider table).
#define STRATEGY(M, module, Class, exported) void init_##module();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, ...) \
  RAVU_FACET(STRATEGY, strategy, M)
#include "inference/providers.def"
#undef PROVIDER
#undef STRATEGY

void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.exceptions.extractor_strategy",
      "Extraction method modules for provider-specific error parsing.", true);
  init_extractor_strategy();
  init_common_strategy();
#define STRATEGY(M, module, Class, exported) init_##module();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, ...) \
  RAVU_FACET(STRATEGY, strategy, M)
#include "inference/providers.def"
#undef PROVIDER
#undef STRATEGY
  // The package exports the common strategy and every provider's strategy the table marks
  // `exported` (the others are reached through their own modules), sorted.
  std::vector<std::pair<std::string_view, std::string_view>> exported = {
      {"CommonExtractionStrategy", "common_strategy"},
#define STRATEGY(M, module, Class, exported) RAVU_CAT(EXPORT_, exported)(module, Class)
#define EXPORT_exported(module, Class) {#Class, #module},
#define EXPORT_internal(module, Class)
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, ...) \
  RAVU_FACET(STRATEGY, strategy, M)
#include "inference/providers.def"
#undef PROVIDER
#undef EXPORT_internal
#undef EXPORT_exported
#undef STRATEGY
  };
  std::sort(exported.begin(), exported.end());
  std::vector<std::string_view> names;
  for (const auto& [name, module] : exported) {
    std::string dotted = "ravu_inference.exceptions.extractor_strategy." + std::string(module);
    nb::setattr(pkg, std::string(name).c_str(), rt::py::import(dotted.c_str()).attr(std::string(name).c_str()));
    names.push_back(name);
  }
  rt::py::set_all(pkg, names);
}

}  // namespace inference::exceptions::strategy
