// Module initialisers of ravu_inference.observability, called in dependency order.
#pragma once

#include "rt/py/nanobind.h"

namespace inference::observability {

namespace nb = nanobind;

void init_tracing();
void init_schema();
void init_lm_stream_trace();
void init_lm_trace_content();

}  // namespace inference::observability
