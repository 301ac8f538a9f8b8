// Module initialisers of the ravu_inference package, called in dependency order.
#pragma once

#include "rt/py/nanobind.h"

namespace inference {

namespace nb = nanobind;

void init_constants();

namespace schema {
void init_package();  // ravu_inference.schema and every module it re-exports
void init_enums();
void init_model_id();
void init_otel();
void init_helper();
void init_activity();
void init_attachment_store();
void init_code_exec_result();
void init_context_window();
void init_credentials();
void init_dm_input();
void init_dm_output();
void init_events();
void init_formatter();
void init_lm_input();
void init_lm_output();
void init_mcp();
void init_message();
void init_native_tool();
void init_skill();
void init_thinking();
void init_token_usage();
void init_tool_call();
void init_tool_result();
void init_type_alias();
void init_config();
void init_stream_buffer();

// `cls.content(id, value)` of a block event class: the package's own classes are made
// without validation when `id` and `value` are exact texts (or `id` is None).
nb::object block_content(nb::handle cls, nb::handle id, nb::handle value);

namespace attachment {
void init_package();  // ravu_inference.schema.attachment and its modules
void init_constants();
void init_async_namespace();
void init_attachment();
void init_url_attachment();
void init_uploaded_attachment();
}  // namespace attachment

namespace content_policy {
void init_package();  // ravu_inference.schema.content_policy and its modules
}  // namespace content_policy
}  // namespace schema

namespace exceptions {
void init_package();  // ravu_inference.exceptions and every module below it
}  // namespace exceptions

namespace providers {
void init_package();  // ravu_inference._providers: the provider API clients
}  // namespace providers

namespace observability {
void init_package();  // ravu_inference.observability and its modules
}  // namespace observability

namespace utils {
void init_package();  // ravu_inference.utils and its modules
}  // namespace utils

namespace prompt_builder {
void init_package();  // ravu_inference.prompt_builder and its format strategies
}  // namespace prompt_builder

namespace prompt_formatter {
void init_package();  // ravu_inference.prompt_formatter and its formatters
}  // namespace prompt_formatter

namespace input_transformer {
void init_package();  // ravu_inference.input_transformer and its modules
}  // namespace input_transformer

namespace output_transformer {
void init_package();  // ravu_inference.output_transformer and its modules
}  // namespace output_transformer

namespace client_management {
void init_package();  // ravu_inference.client_management and its modules
void init_client_manager();
void init_hooked_client();
void init_persistent_client_mixin();
}  // namespace client_management

namespace lm_invoker {
void init_package();  // ravu_inference.lm_invoker and its modules
void finish_package();  // the factory and the export list, once every invoker exists
namespace mixin {
void init_package();  // ravu_inference.lm_invoker.mixin and the streaming buffer mixin
void init_streaming_buffer_mixin();
}  // namespace mixin
void init_schema_package();  // ravu_inference.lm_invoker.schema, the wire vocabularies
}  // namespace lm_invoker

namespace lm_invoker::operations {
void init_package();  // ravu_inference.lm_invoker.operations and its family packages
}  // namespace lm_invoker::operations

namespace lm_invoker::openai_chat_completions {
void init_modules();  // its vocabulary, then ravu_inference.lm_invoker.openai_chat_completions_lm_invoker
}  // namespace lm_invoker::openai_chat_completions

namespace lm_invoker::bedrock {
void init_modules();  // ravu_inference.lm_invoker.bedrock_lm_invoker and its vocabulary
}  // namespace lm_invoker::bedrock

namespace lm_invoker::gateways {
void init_modules();  // the Datasaur, Portkey and Snowflake schema and invoker modules
}  // namespace lm_invoker::gateways

namespace lm_invoker::chat_family {
void init_modules();  // the invoker modules of the Chat Completions subclasses
}  // namespace lm_invoker::chat_family

namespace lm_invoker::google {
void init_modules();  // the Google vocabulary and invoker modules
}  // namespace lm_invoker::google

namespace lm_invoker::openai {
void init_modules();  // the OpenAI Responses vocabulary, engine and invoker modules
}  // namespace lm_invoker::openai

namespace lm_invoker::anthropic {
void init_modules();  // the Anthropic vocabulary, operation namespaces and invoker modules
}  // namespace lm_invoker::anthropic

namespace lm_invoker::xai {
void init_modules();  // the xAI vocabulary and invoker modules
}  // namespace lm_invoker::xai

namespace lm_invoker::langchain {
void init_modules();  // the LangChain vocabulary and invoker modules
}  // namespace lm_invoker::langchain

namespace em_invoker {
void init_package();  // ravu_inference.em_invoker, its vector fusers and schema package
}  // namespace em_invoker
namespace dm_invoker {
void init_package();  // ravu_inference.dm_invoker, its vocabularies, invokers and factory
}  // namespace dm_invoker

namespace request_processor {
void init_package();  // ravu_inference.request_processor and its modules
}  // namespace request_processor

namespace component {
void init_package();  // ravu_inference.component and its modules
}  // namespace component

namespace model {
void init_package();  // ravu_inference.model and its model-name tables
}  // namespace model

namespace catalog {
void init_package();  // ravu_inference.catalog: registered, loaded on first import
}  // namespace catalog

namespace realtime_session {
void init_package();  // ravu_inference.realtime_session: registered, loaded on first import
}  // namespace realtime_session

}  // namespace inference
