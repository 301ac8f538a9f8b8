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
void init_helper();

namespace attachment {
void init_package();  // ravu_inference.schema.attachment and its modules
void init_constants();
void init_async_namespace();
void init_attachment();
void init_url_attachment();
void init_uploaded_attachment();
}  // namespace attachment

namespace content_policy {
void init_package();  // ravu_inference.schema.content_policy and its modules
}  // namespace content_policy
}  // namespace schema

}  // namespace inference
