// BedrockLMInvoker: the invoker of models hosted on AWS Bedrock, through the Converse and
// ConverseStream operations of our Bedrock client (ravu_inference._providers.bedrock).
//
// Hooks a subclass overrides, reached through attribute lookup on `self`:
//   request    _build_config, _format_tool, _handle_system_message, _format_messages and
//              the static parsers _parse_text/_attachment/_tool_call/_tool_result
//   call       _invoke(messages, config, streamer, stream), _invoke_standard,
//              _invoke_streaming
//   replies    _process_text, _process_tool_call (content, output), _process_token_usage,
//              _process_finish_details (result, output)
//   streams    _process_content_block_start(event, buffer), _process_content_block_delta
//              (event, buffer, streamer), _process_text_delta(delta, buffer, streamer),
//              _process_tool_call_delta(delta, buffer), _process_content_block_stop
//              (buffer, output, streamer)
// Where the class keeps them, our client's reply document and events are read in C++;
// an override gets the member as a mapping (any mapping is accepted).
#pragma once

#include "inference/lm_invoker/bedrock/schema/bedrock.h"
#include "inference/lm_invoker/provider.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker::bedrock {

constexpr const char* kModule = "ravu_inference.lm_invoker.bedrock_lm_invoker";

void init_modules();  // the vocabulary and ravu_inference.lm_invoker.bedrock_lm_invoker

// Members of the class, added by the unit that implements them.
void add_call_members(rt::py::ClassBuilder& b);
// Called once the class exists, to tell the hooks it keeps from overrides.
void init_call_hooks(nb::handle cls);

using rt::py::get;

// The dict {k: v}: Bedrock's bodies nest one-key objects.
nb::dict one(std::string_view k, nb::handle v);

// Sets `self.session`, our Bedrock session of the two keys (nothing of AWS is imported
// and no credential is looked at: each request resolves them), and `self.client_kwargs`,
// a copy of `model_kwargs` with "service_name" and "region_name" set.
void keep_session(nb::handle self, nb::handle access_key_id, nb::handle secret_access_key,
                  nb::handle region_name, nb::handle model_kwargs);

// The client context of one call: `self.session.client(**self.client_kwargs)`.
nb::object open_client(nb::handle self);

}  // namespace inference::lm_invoker::bedrock
