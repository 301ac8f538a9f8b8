// Our client of the Google Gen AI service (the Gemini API and Vertex AI): the request
// records of `google_genai_client.types`, their JSON as the service reads it, replies as
// Google-style wire objects, and what the Google invoker reads in C++.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "inference/_providers/event_stream.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"

namespace inference::providers::google {

using DocRef = std::shared_ptr<const rt::json::Document>;

constexpr const char* kModule = "ravu_inference._providers.google_genai_client";
constexpr const char* kTypesModule = "ravu_inference._providers.google_genai_client.types";

// The record class `name` of the types module (Part, Content, GenerateContentConfig, ...).
nb::handle record_class(std::string_view name);
// `value` as a record of class `name`: a record as it is, a mapping (snake or camel case
// keys) validated into one. Unknown fields raise a ValueError naming them.
nb::object as_record(std::string_view name, nb::handle value);

// The JSON body of generateContent and streamGenerateContent (`vertex` keeps `labels`).
std::string generate_content_body(nb::handle contents, nb::handle config, bool vertex);
// The first message of a live session: {"setup": {"model": ..., ...}} from a
// LiveConnectConfig, placed as the service takes it.
std::string live_setup_body(const std::string& model, nb::handle config);
// The JSON object of a record of class `name` (a record or a mapping validated into one).
std::string record_json(std::string_view name, nb::handle value);
// The JSON body of countTokens.
std::string count_tokens_body(nb::handle contents);
// The upload start body: {"file": {...}} from an UploadFileConfig.
std::string upload_start_body(nb::handle config);

// The reply as a wire object with snake_case attributes.
nb::object reply(const DocRef& doc, rt::json::Element e);
// A File record from a file's JSON object.
nb::object file_record(rt::json::Element e, std::optional<std::string_view> path = std::nullopt);
// A record of class `type` from its JSON object (absent fields stay None). Given the
// object's `path` in the reply ("" for the reply itself), a member of another type than
// the published reply type gives it is refused naming its path.
nb::object record_from(std::string_view type, rt::json::Element e, std::optional<std::string_view> path = std::nullopt);
// The JSON object of the record `config` of class `type` ("{}" for None).
std::string record_body(std::string_view type, nb::handle config);
// Appends the fields of a CreateBatchJobConfig (None writes nothing).
void write_batch_fields(nb::handle config, std::string& out, bool& first);
// The record dump of a reply object the way the library's records dump: every field of
// `type` (snake_case), None when absent, values as the JSON gives them.
nb::dict dump_as(std::string_view type, rt::json::Element e, std::optional<std::string_view> path = std::nullopt);

// Raises the family's error when a streamed chunk carries an `error` object.
void raise_chunk_error(rt::json::Element chunk);
// The decoded events behind a generate_content_stream result, or nullptr.
EventStream* chunk_events(nb::handle stream);

// One JSON call on the model `model` of `client`: POST `{version}/{model path}:{verb}`
// with `body`; the reply as a wire object.
rt::coro::Task<nb::object> model_call(nb::object client, std::string verb, nb::handle model, std::string body);
// Whether `client` speaks to Vertex AI.
bool is_vertex(nb::handle client);
// `client.aio.models.embed_content(model=, contents=, config=)` (google_client_embeddings.cpp).
nb::object embed_content(nb::handle models, nb::object model, nb::object contents, nb::object config);
// The client of a `client.aio.models` view.
nb::object models_client(nb::handle models);

void init_types();   // ravu_inference._providers.google_genai_client.types
void init_client();  // ravu_inference._providers.google_genai_client

}  // namespace inference::providers::google
