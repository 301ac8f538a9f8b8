// The xAI API client (ravu_inference._providers.xai), as the xAI invoker reads it in
// C++: a client owns one gRPC channel; chat requests, responses, chunks and streams are
// protobuf messages of our .proto files behind small Python types.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "rt/grpc/channel.h"
#include "xai/api/v1/chat.pb.h"

namespace inference::providers::xai {

struct Client {
  Client(rt::grpc::ChannelOptions options, rt::http::Pairs metadata, double timeout);
  rt::coro::Task<std::string> unary(std::string method, const google::protobuf::Message& request);
  rt::coro::Task<std::unique_ptr<rt::grpc::Call>> stream(std::string method,
                                                         const google::protobuf::Message& request);

  std::unique_ptr<rt::grpc::Channel> channel;
  rt::http::Pairs metadata;  // the key's authorization first: never shown
  double timeout;
};

// `client.chat`, `client.image`, `client.models`; `files` joins them.
struct ChatService { nb::object client; };
struct ImageService { nb::object client; };
struct ModelsService { nb::object client; };
struct FilesService { nb::object client; };

// `client.files` (xai_files.cpp): its classes in `m`, and our files.proto as compiled in.
void init_files(nb::module_& m);
const google::protobuf::FileDescriptor* files_descriptor();

// A chat response. `index` selects the assistant output its accessors read (none: the
// last assistant output of any index), as xai-sdk's does.
struct Response {
  std::shared_ptr<xai_api::GetChatCompletionResponse> proto;
  std::optional<int> index;
  const xai_api::CompletionOutput* choice() const;
  // Folds a streamed chunk into this snapshot.
  void process_chunk(const xai_api::GetChatCompletionChunk& chunk);
};

// Whether an output (or a chunk's output) of `role` at `index` is one the reply's
// accessors read: an assistant output at `want`, or at any index without one.
bool selected(int role, int32_t index, std::optional<int> want);

struct Chunk {
  std::shared_ptr<const xai_api::GetChatCompletionChunk> proto;
  std::optional<int> index;
};
struct ChunkChoice {
  std::shared_ptr<const xai_api::GetChatCompletionChunk> root;
  const xai_api::CompletionOutputChunk* output;
};

struct Chat {
  nb::object client;
  std::shared_ptr<xai_api::GetCompletionsRequest> request;
  std::optional<int> index;
};

// A streamed chat: the call starts with the first read.
struct ChatStream {
  nb::object client;
  std::shared_ptr<const xai_api::GetCompletionsRequest> request;
  std::optional<int> index;
  nb::object snapshot;  // the Response accumulating every chunk
  std::unique_ptr<rt::grpc::Call> call;
  std::shared_ptr<const xai_api::GetChatCompletionChunk> last;
  bool ended = false;
  // The next chunk (folded into `snapshot` already), or nullptr at the end.
  rt::coro::Task<const xai_api::GetChatCompletionChunk*> next();
};

[[noreturn]] void chat_error_unparsable();

void init();  // the client, its builders (.chat) and server-side tools (.tools)

}  // namespace inference::providers::xai
