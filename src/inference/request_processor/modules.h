// Module initialisers of ravu_inference.request_processor.
#pragma once

namespace inference::request_processor {

void init_package();  // ravu_inference.request_processor and its modules
void init_build_lm_request_processor();
void init_lm_request_processor();
void init_uses_lm_mixin();

}  // namespace inference::request_processor
