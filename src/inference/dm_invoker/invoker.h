// What the decision-model invoker modules share: the base class, its module and the
// metadata keys its span reads.
#pragma once

#include "inference/client_management/support.h"
#include "rt/py/class_builder.h"

namespace inference::dm_invoker {

constexpr const char* kModule = "ravu_inference.dm_invoker.dm_invoker";
constexpr const char* kProviderKey = "provider";
constexpr const char* kIsByokKey = "is_byok";

// BaseDMInvoker, once built.
nb::handle base_dm_invoker_class();

}  // namespace inference::dm_invoker
