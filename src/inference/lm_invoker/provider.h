// What every provider invoker family reaches for while it builds its class, reads a
// reply and records its usage: texts, field readers, credentials and settings.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "inference/client_management/support.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/object.h"

namespace inference::lm_invoker {

using rt::py::is_mapping;

// The type of the messages an invoker takes (`invoke`, `count_input_tokens`), as
// annotation text.
constexpr const char* kMessagesType = "str | Attachment | list[Message] | Sequence[str | Attachment]";

// Annotates the method `method` of the invoker class being built (rt::py::parameter_types):
// `own` gives the types of its own parameters; those named as a constructor parameter
// that the invokers share (`api_key`, `tools`, `retry_config`, ...) have that one's type.
void invoker_types(rt::py::ClassBuilder& b, const char* method,
                   rt::py::TypeList own = {});
// Annotates `invoke`, the entry point of every invoker, on the class being built.
void invoke_types(rt::py::ClassBuilder& b);
inline void init_types(rt::py::ClassBuilder& b,
                       rt::py::TypeList own = {}) {
  invoker_types(b, "__init__", own);
}

// A Python text of UTF-8 `s`.
inline nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// `obj.name` for a wire or library record, `obj[name]` for a mapping; None when the
// member is absent or null, or `obj` is None.
nb::object field(nb::handle obj, nb::handle name);
inline nb::object field(nb::handle obj, std::string_view name) {
  return field(obj, nb::handle(text(name)));
}

// True when `obj` is None or an empty value.
inline bool empty(nb::handle obj) { return obj.is_none() || !client_management::truthy(obj); }

// `api_key` when it is a non-empty text, else the environment variable `env`; a
// ValueError naming the variable when neither gives a key.
nb::object resolve_api_key(nb::handle api_key, const char* env);

// A ModelId of the provider `member` of ModelProvider (e.g. "DEEPSEEK").
nb::object provider_model_id(const char* member, nb::handle name);

// The setting `name` of the invoker module `module` (a base URL, say), read when it is
// needed so tests can point it at a local server.
nb::object module_setting(const char* module, const char* name);

// Sets `output.token_usage` from the keyword `counts` of TokenUsage.from_token_details.
// Counts that do not reconcile mark the usage invalid with its reason and a warning
// instead of failing the response; once a call's usage is invalid, later usage is
// ignored.
void record_token_usage(nb::handle self, nb::handle output, nb::handle counts);

// Logs a warning through the invoker's logger that `what`, one member of a reply (a tool
// call of a kind we do not read, an image we cannot hold), was passed over and `why`; the
// rest of the answer is kept.
void pass_over(nb::handle self, std::string_view what, std::string_view why);

// `a == b` in Python, errors propagated.
bool equal(nb::handle a, nb::handle b);

// The member `member` of NativeToolType (e.g. "WEB_SEARCH").
nb::object native_tool_type(const char* member);

// The mapping's value under `name`, or None (a mapping that is None has none).
nb::object mapping_value(nb::handle mapping, std::string_view name);

// A new provider client `cls(**kwargs)`: "http_client" set to the invoker's
// `client_config.http_client`, then every entry of its `client_kwargs` on top.
nb::object new_provider_client(nb::handle self, nb::handle cls);

// A new set of AttachmentType members.
nb::set attachment_types(std::initializer_list<const char*> members);

// Whether some tool of `tools` has the type `type`.
bool has_tool_type(nb::handle tools, nb::handle type);

// `_handle_system_message`: the messages without the system message, and the
// configuration {key: the system text} (empty without a system text).
nb::tuple system_text_config(nb::handle self, nb::handle messages, std::string_view key);

// The deprecated `set_data_stores`: the new stores, the data-store native tools left out,
// then `_build_config`; a refused rebuild leaves the invoker as it was.
void replace_data_stores(nb::handle self, nb::object data_stores);

}  // namespace inference::lm_invoker
