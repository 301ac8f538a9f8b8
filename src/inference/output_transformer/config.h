// The output transformer family of the configuration helpers.
#pragma once

#include "inference/transformer_config.h"

namespace inference::output_transformer {

TransformerFamily& family();

}  // namespace inference::output_transformer
