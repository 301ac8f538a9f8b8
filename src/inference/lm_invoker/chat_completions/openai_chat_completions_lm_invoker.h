// OpenAIChatCompletionsLMInvoker: the invoker of any endpoint that speaks the OpenAI Chat
// Completions API, and the base of the invokers of services built on that API.
//
// Hooks a subclass overrides (from Python or as C++ methods of a ClassBuilder class);
// the invoker always reaches them through attribute lookup on `self`, and runs its own
// C++ code directly where a class keeps them:
//   construction   _init_shared_attributes, _create_client, _build_config, _format_tool,
//                  _format_response_schema, _get_otel_provider_name
//   request        _invoke(messages, config, streamer, stream)
//   messages       _format_messages, _format_message, _flatter_list_attr_to_str and the
//                  static content parsers _parse_text/_attachment/_url_attachment/
//                  _tool_call/_tool_result/_thinking
//   responses      _process_standard_output(result), _raise_if_response_error(response),
//                  per choice message: _process_thinking, _process_text, _process_tool_call
//                  (message, output); per response or chunk: _process_citations,
//                  _process_analytics (response, output); _normalize_output_tool_calls,
//                  _normalize_tool_call, _is_string_typed
//   streams        _process_streaming_output(result, streamer), per delta:
//                  _process_thinking_delta, _process_text_delta, _process_tool_call_delta
//                  (delta, buffer, output, streamer); _extract_thinking_content(delta)
//
// A subclass with its own client builds itself as the constructor does: resolve its key,
// call `_init_shared_attributes`, then `set_client_kwargs` and `_register_client()`.
// Messages, responses and deltas reach Python hooks as wire objects (attribute access,
// `model_dump()`); any object with `model_dump()` or a mapping is accepted in their place.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "rt/json/document.h"
#include "rt/py/object.h"

namespace inference::lm_invoker::openai_chat_completions {

using rt::json::Element;

void init_modules();  // ravu_inference.lm_invoker.openai_chat_completions_lm_invoker

// The class, once built.
nb::handle invoker_class();

// `client_kwargs`: the caller's model options, then "api_key", "base_url", the retry
// timeout and no client-side retries, a later entry winning; then the `extra` entries.
void set_client_kwargs(nb::handle self, nb::handle model_kwargs, nb::handle api_key,
                       nb::handle base_url,
                       std::initializer_list<std::pair<std::string_view, nb::handle>> extra = {});

// Strict JSON arguments of a tool call; an empty text means no arguments ({}).
nb::object tool_arguments(std::string_view text);

// Where the tool calls read stand in the reply: a whole reply's message or a streamed delta
// (the paths a fault names start there).
enum class CallsAt { Message, Delta };

// The ToolCall of one requested call (`id`, `type` and the function's `name` as read, its
// `arguments` text), or an invalid object when the call is no function call with a name
// (a custom tool's call, say): that call is passed over with a warning on `self`'s logger.
// A name or type present that is no text, or a named call whose id is missing or no text,
// is the provider's fault.
nb::object read_tool_call(nb::handle self, nb::handle id, nb::handle type, nb::handle name,
                          std::string_view arguments, CallsAt at = CallsAt::Message);

}  // namespace inference::lm_invoker::openai_chat_completions
