/*
 * Merges one streamed chunk into the reply gathered so far, in two passes: the first tests the
 * output indexes, the second writes. Metadata is overwritten while text, tool calls and citations
 * are appended, so chunks must be folded once each and in the order they arrive.
 */
#include "inference/_providers/xai_chunks.h"

#include "rt/base/stream_index.h"

namespace inference::providers::xai {

void fold_chunk(xai_api::GetChatCompletionResponse& r, const xai_api::GetChatCompletionChunk& chunk) {
  // Every index is checked before anything is changed: a refused chunk leaves no trace.
  size_t outputs = static_cast<size_t>(r.outputs_size());
  for (const auto& c : chunk.outputs()) {
    if (c.index() < 0) continue;
    rt::base::check_stream_index("an output", c.index(), outputs);
    // Counts outputs this same chunk would add: with 2 present and indexes 2 and 3 in the chunk,
    // the count goes to 3 and then 4.
    outputs = std::max(outputs, static_cast<size_t>(c.index()) + 1);
  }
  r.mutable_usage()->CopyFrom(chunk.usage());
  r.mutable_created()->CopyFrom(chunk.created());
  r.set_id(chunk.id());
  r.set_model(chunk.model());
  r.set_system_fingerprint(chunk.system_fingerprint());
  // A zero tier keeps the one an earlier chunk set.
  if (chunk.service_tier()) r.set_service_tier(chunk.service_tier());
  for (const auto& c : chunk.citations()) r.add_citations(c);
  for (const auto& c : chunk.outputs()) {
    if (c.index() < 0) continue;
    while (r.outputs_size() <= c.index()) r.add_outputs();
    xai_api::CompletionOutput& o = *r.mutable_outputs(c.index());
    o.set_index(c.index());
    o.mutable_message()->set_role(c.delta().role());
    for (const auto& t : c.delta().tool_calls()) *o.mutable_message()->add_tool_calls() = t;
    for (const auto& t : c.delta().citations()) *o.mutable_message()->add_citations() = t;
    o.set_finish_reason(c.finish_reason());
    o.mutable_message()->mutable_content()->append(c.delta().content());
    o.mutable_message()->mutable_reasoning_content()->append(c.delta().reasoning_content());
    o.mutable_message()->mutable_encrypted_content()->append(c.delta().encrypted_content());
  }
}

}  // namespace inference::providers::xai
