// Module initialisers of ravu_inference.input_transformer, called in this order by its
// package.
#pragma once

#include "rt/py/object.h"

namespace inference::input_transformer {

void init_input_transformer();
void init_identity_input_transformer();
void init_filter_empty_input_transformer();
void init_input_transformer_chain();
void init_input_transformer_config();
void init_build_input_transformer();

}  // namespace inference::input_transformer
