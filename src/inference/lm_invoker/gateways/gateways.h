// Internals shared by the gateway invokers built on the Chat Completions invoker
// (Datasaur, Portkey, Snowflake Cortex). They reach their base class and its hooks by
// their Python names, so they depend on its surface only.
#pragma once

#include <exception>
#include <string_view>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"
#include "rt/py/object.h"

namespace inference::lm_invoker::gateways {

using client_management::interned;
using client_management::truthy;

using rt::py::get;

// The Chat Completions invoker class, the base of every gateway invoker.
nb::handle chat_completions_class();
// `ModelProvider.<member>`.
nb::object provider(const char* member);
// `INVOKER_PROPAGATED_MAX_RETRIES`.
nb::handle propagated_max_retries();

// `first` and then `second` as one set of keyword arguments; a name in both is the
// interpreter's TypeError for a repeated keyword argument of `callee`.
nb::dict join_kwargs(nb::handle first, nb::handle second, const char* callee);
// Whether `value` is a mapping (collections.abc.Mapping).
using rt::py::is_mapping;
// Whether a credential or option is given: None, an empty text and an empty mapping
// count as absent.
inline bool present(nb::handle v) { return !v.is_none() && truthy(v); }
// A new dict of the caller's `model_kwargs` (None or empty give an empty one).
nb::dict model_options(nb::handle model_kwargs);

// What the gateways hand to the base's construction step; unset entries are None.
struct Shared {
  nb::object default_hyperparameters = nb::none(), tools = nb::none(),
             response_schema = nb::none(), output_analytics = nb::none(),
             retry_config = nb::none(), input_transformers = nb::none(),
             output_transformers = nb::none(), input_transformer = nb::none(),
             output_transformer = nb::none(), thinking = nb::bool_(false),
             client_config = nb::none(), content_policy = nb::none();
  nb::object include_raw_response;  // passed only when set
};
// `_init_shared_attributes(model_id, ...)`, the step the Chat Completions subclasses run
// instead of the Chat Completions constructor.
void init_shared(nb::handle self, nb::handle model_id, const Shared& s);
// Makes `b` a subclass of the Chat Completions invoker.
void derive(rt::py::ClassBuilder& b);

// One chat completion on `client`: `fields` then the call's `config` as the request
// (a name in both is a TypeError), the reply read by `_process_standard_output`, or by
// `_process_streaming_output` to the stream's end.
rt::coro::Task<nb::object> complete(nb::object self, nb::object client, nb::dict fields,
                                    nb::object config, nb::object streamer, bool streaming);

// Module initialisers.
void init_datasaur();   // ravu_inference.lm_invoker.datasaur_lm_invoker
void init_portkey();    // ravu_inference.lm_invoker.portkey_lm_invoker
void init_snowflake();  // ravu_inference.lm_invoker.snowflake_lm_invoker

}  // namespace inference::lm_invoker::gateways
