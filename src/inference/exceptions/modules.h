// Module initialisers of ravu_inference.exceptions, called in dependency order.
#pragma once

#include "inference/providers.h"

namespace inference::exceptions {

void init_exceptions();
void init_error_translator();

namespace strategy {
void init_package();  // ravu_inference.exceptions.extractor_strategy and its modules
void init_extractor_strategy();
void init_common_strategy();
// One per provider strategy: init_<module>() makes
// ravu_inference.exceptions.extractor_strategy.<module> (the `strategy` facet of the
// provider table).
#define STRATEGY(M, module, Class, exported) void init_##module();
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, ...) \
  RAVU_FACET(STRATEGY, strategy, M)
#include "inference/providers.def"
#undef PROVIDER
#undef STRATEGY
}  // namespace strategy

namespace extractor {
void init_package();  // ravu_inference.exceptions.error_extractor and its modules
void init_error_extractor();
void init_common_extractor();
void init_error_extractor_registry();
void init_langchain_extractor();
}  // namespace extractor

}  // namespace inference::exceptions
