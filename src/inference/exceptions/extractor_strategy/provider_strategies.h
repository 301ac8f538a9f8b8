// What the provider strategies share with one another.
#pragma once

#include "rt/py/object.h"

namespace inference::exceptions::strategy {

nb::handle openai_strategy();  // OpenAIExtractionStrategy

// OpenRouter's limit source in a parsed error body (extract_openrouter_limit_source).
nb::object openrouter_limit_source(nb::handle body);
nb::handle openrouter_detail_table();  // OPENROUTER_RESPONSE_DETAIL_MAPPING
nb::handle openrouter_status_table();  // OPENROUTER_STATUS_CODE_MAPPING

}  // namespace inference::exceptions::strategy
