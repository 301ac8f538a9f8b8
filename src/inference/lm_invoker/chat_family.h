// The provider invokers built on the Chat Completions invoker (DeepSeek, SEA-LION,
// OpenRouter, LiteLLM): what their translation units share.
#pragma once

#include <string_view>

#include "inference/client_management/support.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker {

namespace deepseek {
void init_schema_module();  // ravu_inference.lm_invoker.schema.deepseek
void define_invoker();      // ravu_inference.lm_invoker.deepseek_lm_invoker
}  // namespace deepseek

namespace openrouter {
void init_schema_module();  // ravu_inference.lm_invoker.schema.openrouter
void define_invoker();      // ravu_inference.lm_invoker.openrouter_lm_invoker
}  // namespace openrouter

namespace sea_lion {
void define_invoker();  // ravu_inference.lm_invoker.sea_lion_lm_invoker
}  // namespace sea_lion

namespace litellm {
void define_invoker();  // ravu_inference.lm_invoker.litellm_lm_invoker
}  // namespace litellm

namespace chat_family {

using client_management::interned;
using client_management::truthy;

// The vocabularies and invoker modules, then the package exports. Runs after the Chat
// Completions invoker module exists.
void init_modules();

// OpenAIChatCompletionsLMInvoker.
nb::handle parent_class();

// A ClassBuilder for a subclass of the Chat Completions invoker.
rt::py::ClassBuilder subclass(const char* name, const char* module, const char* doc);

// A Python text of UTF-8 `s`.
inline nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// `obj.name` for a wire or library record, `obj[name]` for a mapping; None when the
// member is absent or null, or `obj` is None.
nb::object field(nb::handle obj, nb::handle name);
inline nb::object field(nb::handle obj, std::string_view name) {
  return field(obj, nb::handle(text(name)));
}

// True when `obj` is None or an empty value.
inline bool empty(nb::handle obj) { return obj.is_none() || !truthy(obj); }

bool is_mapping(nb::handle obj);

// `api_key` when it is a non-empty text, else the environment variable `env`; a
// ValueError naming the variable when neither gives a key.
nb::object resolve_api_key(nb::handle api_key, const char* env);

// A ModelId of the provider `member` of ModelProvider (e.g. "DEEPSEEK").
nb::object provider_model_id(const char* member, nb::handle name);

// The base URL setting `name` of the invoker module `module`, read at construction so
// tests can point it at a local server.
nb::object module_setting(const char* module, const char* name);

// `client_kwargs` (the caller's model options, then the key, the URL, the retry timeout
// and no client-side retries, the fixed entries winning), then the client registration.
void register_client(nb::handle self, nb::handle model_kwargs, nb::handle api_key,
                     nb::handle base_url);

// Sets `output.token_usage` from the keyword `counts` of TokenUsage.from_token_details.
// Counts that do not reconcile mark the usage invalid with its reason and a warning
// instead of failing the response; once a call's usage is invalid, later usage is
// ignored.
void record_token_usage(nb::handle self, nb::handle output, nb::handle counts);

// A new set of AttachmentType members.
nb::set attachment_types(std::initializer_list<const char*> members);

}  // namespace chat_family
}  // namespace inference::lm_invoker
