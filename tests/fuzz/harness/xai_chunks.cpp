// xAI's protobuf replies and the folding of a streamed chat: the body is a gRPC stream
// of chunks, folded one by one as the stream client does. A folded reply grows by no
// more outputs than the stream-index reach allows, a refused chunk leaves it as it was,
// and each output's text is its deltas joined. Every reply type reads back what it
// writes (a NaN as the NaN it was).
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <map>

#include "fuzz.h"
#include "inference/_providers/xai_chunks.h"
#include "rt/base/grpc_wire.h"
#include "rt/base/stream_index.h"
#include "xai/api/v1/files.pb.h"
#include "xai/api/v1/image.pb.h"
#include "xai/api/v1/models.pb.h"

namespace {

namespace pb = google::protobuf;

template <typename M>
void round_trip(std::string_view bytes) {
  M m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  M again;
  FUZZ_CHECK(again.ParseFromString(m.SerializeAsString()));
  // A NaN reads back as the NaN it was written from, though it equals nothing.
  pb::util::DefaultFieldComparator numbers;
  numbers.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer differ;
  differ.set_field_comparator(&numbers);
  FUZZ_CHECK(differ.Compare(m, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  std::vector<std::string> messages;
  rt::base::grpc::FrameDecoder frames(1 << 16);
  frames.feed(in.body, messages);

  xai_api::GetChatCompletionResponse reply;
  std::map<int32_t, std::string> texts;  // each output's deltas so far
  size_t folded = 0, refused = 0;
  for (const std::string& m : messages) {
    xai_api::GetChatCompletionChunk chunk;
    if (!chunk.ParseFromString(m)) continue;
    std::string before = reply.SerializeAsString();
    size_t outputs = static_cast<size_t>(reply.outputs_size());
    try {
      inference::providers::xai::fold_chunk(reply, chunk);
    } catch (const rt::base::StreamIndexError& e) {
      FUZZ_CHECK(e.index > static_cast<long long>(outputs));
      FUZZ_CHECK(e.index >= static_cast<long long>(rt::base::kStreamIndexReach));
      FUZZ_CHECK(reply.SerializeAsString() == before);
      ++refused;
      continue;
    }
    ++folded;
    FUZZ_CHECK(static_cast<size_t>(reply.outputs_size()) <=
               std::max(outputs, rt::base::kStreamIndexReach) + static_cast<size_t>(chunk.outputs_size()));
    for (const auto& c : chunk.outputs())
      if (c.index() >= 0) texts[c.index()] += c.delta().content();
    FUZZ_CHECK(reply.id() == chunk.id());
  }
  for (const auto& [index, text] : texts) {
    FUZZ_CHECK(index < reply.outputs_size());
    FUZZ_CHECK(reply.outputs(index).message().content() == text);
    FUZZ_CHECK(reply.outputs(index).index() == index);
  }

  round_trip<xai_api::GetChatCompletionResponse>(in.body);
  round_trip<xai_api::GetChatCompletionChunk>(in.body);
  round_trip<xai_api::ImageResponse>(in.body);
  round_trip<xai_api::LanguageModel>(in.body);
  round_trip<xai_api::ListFilesResponse>(in.body);

  fuzz::Dump d;
  d.field("body", in.body).number("folded", static_cast<long long>(folded)).number("refused", static_cast<long long>(refused));
  d.number("outputs", reply.outputs_size());
  return 0;
}
