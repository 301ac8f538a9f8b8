// What the OpenRouter decision invoker takes over from the TypeSafe one.
#pragma once

#include "rt/py/object.h"

namespace inference::dm_invoker::typesafe {

// Makes ravu_inference.dm_invoker.typesafe_dm_invoker, once (a subclass makes it first).
void init_typesafe_dm_invoker();
// TypeSafeDMInvoker, once built.
nb::handle typesafe_invoker_class();

// Sets `client_kwargs`: the key, the API root, the model, a retry policy that never
// retries and the retry configuration's timeout, then the caller's `model_kwargs` over
// them; then registers the client with the persistent-client mixin.
void set_client_kwargs(nb::handle self, nb::handle api_key, nb::handle base_url, nb::handle model_name,
                       nb::handle model_kwargs);

}  // namespace inference::dm_invoker::typesafe
