// Folding the chunks of a streamed xAI chat into the reply they add up to, as xai-sdk's
// Response.process_chunk does. Plain C++ over the protobuf messages: no interpreter.
#pragma once

#include "xai/api/v1/chat.pb.h"

namespace inference::providers::xai {

// Folds `chunk` into `reply`: its metadata replaces the reply's, each output's delta is
// added to the output of its index (made when new), outputs of a negative index are
// skipped. An output index past rt::base's stream-index reach throws
// rt::base::StreamIndexError, and `reply` is left as it was.
void fold_chunk(xai_api::GetChatCompletionResponse& reply, const xai_api::GetChatCompletionChunk& chunk);

}  // namespace inference::providers::xai
