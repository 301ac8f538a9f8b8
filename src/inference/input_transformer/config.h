// The input transformer family of the configuration helpers.
#pragma once

#include "inference/transformer_config.h"

namespace inference::input_transformer {

TransformerFamily& family();

}  // namespace inference::input_transformer
