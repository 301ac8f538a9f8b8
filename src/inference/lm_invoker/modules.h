// Module initialisers of ravu_inference.lm_invoker.
#pragma once

namespace inference::lm_invoker {

void init_lm_invoker();  // ravu_inference.lm_invoker.lm_invoker
void init_build_lm_invoker();  // ravu_inference.lm_invoker.build_lm_invoker

}  // namespace inference::lm_invoker
