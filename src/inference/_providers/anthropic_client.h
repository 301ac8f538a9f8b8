// Our Anthropic Messages API client, ravu_inference._providers.anthropic_client: the C++
// side the Anthropic invoker calls directly (the Python `AsyncAnthropic` is the same
// object seen from Python).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inference/_providers/api_call.h"
#include "inference/_providers/api_client.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"

namespace inference::providers::anthropic {

using DocRef = std::shared_ptr<const rt::json::Document>;
using Event = std::pair<DocRef, rt::json::Element>;

// The module of the family's error classes.
inline constexpr const char* kErrorsModule = "ravu_inference._providers.anthropic";

// One call of the API as a table row: its route, the keyword arguments it takes and
// where each goes (a JSON body, the query, or a multipart form), and what its reply is.
// How a listing reaches its next page: `after_id` = the page's `last_id` (or
// `before_id` = `first_id` when walking back), or `page` = the page's `next_page`.
enum class Paging { None, AfterId, PageToken };
struct Call {
  const char* qualname;  // "AsyncMessages.create"
  const char* method;
  const char* path;                            // "v1/models/{model_id}"
  std::initializer_list<const char*> params;  // path parameters, positional or by name
  std::initializer_list<const char*> fields;  // body fields
  std::initializer_list<const char*> required;
  Body body;
  bool beta;                  // sent with `?beta=true`, taking `betas` as the header
  const char* extra_beta;     // a beta the call always adds to the header, or nullptr
  bool stream;                // a streamed call (`"stream": true` in the body)
  Reply reply = Reply::Json;  // Binary for a download
  Paging paging = Paging::None;
};

extern const Call kMessagesCreate, kMessagesStream, kCountTokens, kModelsRetrieve;
// `client.beta` resources of the operations: message batches, files, skills, versions.
extern const Call kBatchesCreate, kBatchesRetrieve, kBatchesList, kBatchesCancel, kFilesUpload,
    kFilesList, kFilesRetrieveMetadata, kFilesDownload, kFilesDelete, kSkillsCreate, kSkillsList,
    kSkillsRetrieve, kSkillsDelete, kVersionsCreate, kVersionsList, kVersionsRetrieve,
    kVersionsDelete;

// A call ready to send.
struct Prepared {
  std::string method, path, body;
  CallOptions options;
  bool stream = false;
  bool has_body = false;
  Reply reply = Reply::Json;
  rt::http::Pairs query, form;            // the call's own query; a multipart body's texts
  std::vector<rt::http::FilePart> files;  // a multipart body's files
};

// The call `c` from a caller's arguments; unknown or missing ones raise TypeError.
Prepared prepare(const Call& c, nb::handle args, nb::handle kwargs);

// Client settings from AsyncAnthropic's keyword arguments (with the environment's
// fallbacks); raises as the constructor does.
ClientSettings settings_from(nb::handle kwargs);

// Requests go out only with a credential, as the Anthropic package insists: the
// package's TypeError when the settings carry none.
void check_auth(const ClientSettings& s);
// The API client behind an `AsyncAnthropic`, or nullptr for any other object.
ApiClient* api_of(nb::handle client);

// Sends a prepared call that is not streamed; the reply document.
rt::coro::Task<Event> send(ApiClient& api, Prepared call);
// Sends any prepared call: a wire value, a `BinaryResponse` or an event stream.
rt::coro::Task<nb::object> perform(ApiClient& api, Prepared call);
// The request of a prepared call.
providers::Call to_call(Prepared&& call);
// The API client of an open `AsyncAnthropic`; TypeError for another object,
// RuntimeError once it is closed.
ApiClient& open_api(nb::handle client);

// `client.beta.messages.batches`, `client.beta.files` or `client.beta.skills`.
nb::object beta_resource(std::string_view name, nb::handle client);
// Binds those resources and the listing type (anthropic_client_resources.cpp).
void bind_beta_resources(nb::module_& m);

// The incomplete-stream error (not raised), with `what` as its text.
nb::object incomplete(std::string_view what);

// What a content block of a reply is, read once from its "type": the kinds a reader
// tells apart, Other for the rest (other tools' results, kinds the API may add).
enum class BlockKind : unsigned char {
  Text,
  Thinking,
  RedactedThinking,
  ToolUse,
  ServerToolUse,
  McpToolUse,
  Compaction,
  BashCodeExecutionToolResult,
  Other
};
// What a delta of a streamed block is, read once from its "type".
enum class DeltaKind : unsigned char { Text, InputJson, Citations, Thinking, Signature, Compaction, Other };

// The kind of a block (Other for one that is no object or names no kind we know); a
// `type` that is no text raises, naming `type_path`.
BlockKind block_kind(rt::json::Element block, std::string_view type_path);
// The kind of a block's delta, read as a block's kind is.
DeltaKind delta_kind(rt::json::Element delta, std::string_view type_path);

}  // namespace inference::providers::anthropic
