// Module initialisers of ravu_inference.utils, called by the package in its load order.
#pragma once

#include "rt/py/nanobind.h"

namespace inference::utils {

namespace nb = nanobind;

void init_google();
void init_io_utils();
void init_langchain();
void init_openai();
void init_openrouter();
void init_size();
void init_validation();
// ravu_inference.utils.build_invoker is created when first imported.
void define_build_invoker();

}  // namespace inference::utils
