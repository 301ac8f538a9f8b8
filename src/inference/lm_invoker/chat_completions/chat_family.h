// The provider invokers built on the Chat Completions invoker: what their translation
// units share.
#pragma once

#include <string_view>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/shared_params.h"
#include "rt/py/class_builder.h"
#include "rt/py/function.h"

namespace inference::lm_invoker {

namespace chat_family {

using client_management::interned;
using client_management::truthy;

// The vocabularies and invoker modules, then the package exports. Runs after the Chat
// Completions invoker module exists.
void init_modules();

// OpenAIChatCompletionsLMInvoker.
nb::handle parent_class();

// Makes `b` a subclass of the Chat Completions invoker.
void derive(rt::py::ClassBuilder& b);
// A ClassBuilder for a subclass of the Chat Completions invoker.
rt::py::ClassBuilder subclass(const char* name, const char* module, const char* doc);

// `_init_shared_attributes(model_id, ...)`, the step the subclasses run instead of the
// Chat Completions constructor; `include_raw_response` is passed only when set.
void init_shared(nb::handle self, nb::handle model_id, const params::SharedArgs& args,
                 nb::handle include_raw_response = {});

using rt::py::join_kwargs;

// The readers, credentials and usage recording every family shares.
using lm_invoker::attachment_types;
using lm_invoker::empty;
using lm_invoker::field;
using lm_invoker::is_mapping;
using lm_invoker::module_setting;
using lm_invoker::provider_model_id;
using lm_invoker::record_token_usage;
using lm_invoker::resolve_api_key;
using lm_invoker::text;

// `client_kwargs` (the caller's model options, then the key, the URL, the retry timeout
// and no client-side retries, the fixed entries winning), then the client registration.
void register_client(nb::handle self, nb::handle model_kwargs, nb::handle api_key,
                     nb::handle base_url);

}  // namespace chat_family
}  // namespace inference::lm_invoker
