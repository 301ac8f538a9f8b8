// Internals shared by the gateway invokers built on the Chat Completions invoker
// (Datasaur, Portkey, Snowflake Cortex); what every subclass of that invoker shares is in
// chat_family.h. They reach their base class's hooks by their Python names, so they
// depend on its surface only.
#pragma once

#include <exception>
#include <string_view>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/chat_completions/chat_family.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/object.h"

namespace inference::lm_invoker::gateways {

using client_management::interned;
using client_management::truthy;

using rt::py::get;

// `ModelProvider.<member>`.
nb::object provider(const char* member);
// `INVOKER_PROPAGATED_MAX_RETRIES`.
nb::handle propagated_max_retries();

// Whether `value` is a mapping (collections.abc.Mapping).
using rt::py::is_mapping;
// Whether a credential or option is given: None, an empty text and an empty mapping
// count as absent.
inline bool present(nb::handle v) { return !v.is_none() && truthy(v); }
// A new dict of the caller's `model_kwargs` (None or empty give an empty one).
nb::dict model_options(nb::handle model_kwargs);

// One chat completion on `client`: `fields` then the call's `config` as the request
// (a name in both is a TypeError), the reply read by `_process_standard_output`, or by
// `_process_streaming_output` to the stream's end. Not the Chat Completions `_invoke`:
// that one always sends the model and asks for usage in streams, which the gateways'
// requests leave out.
rt::coro::Task<nb::object> complete(nb::object self, nb::object client, nb::dict fields,
                                    nb::object config, nb::object streamer, bool streaming);

// Module initialisers.
void init_datasaur();   // ravu_inference.lm_invoker.datasaur_lm_invoker
void init_portkey();    // ravu_inference.lm_invoker.portkey_lm_invoker
void init_snowflake();  // ravu_inference.lm_invoker.snowflake_lm_invoker

}  // namespace inference::lm_invoker::gateways
