// Module initialisers of the ravu_inference package, called in dependency order.
#pragma once

#include <nanobind/nanobind.h>

namespace inference {

namespace nb = nanobind;

void init_constants();

namespace schema {
void init_package();  // ravu_inference.schema and every module it re-exports
void init_enums();
void init_model_id();
void init_otel();
}  // namespace schema

}  // namespace inference
