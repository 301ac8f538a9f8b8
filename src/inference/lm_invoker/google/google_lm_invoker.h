// The Google Gen AI invoker family: its vocabulary and invoker modules.
#pragma once

#include "rt/py/object.h"

namespace inference::lm_invoker::google {

void init_modules();  // the Google vocabulary, then ravu_inference.lm_invoker.google_lm_invoker

}  // namespace inference::lm_invoker::google
