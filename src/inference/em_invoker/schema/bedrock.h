// The wire vocabulary of the Bedrock embedding invoker. The Python module
// ravu_inference.em_invoker.schema.bedrock is built from these same lists.
#pragma once

#include <string_view>

// INPUT_TYPE and INPUT_TYPE_MARENGO differ only in the spelling of their values, "input_type" and
// "inputType". They are separate wire keys and cannot be swapped.
#define RAVU_EM_BEDROCK_KEY(X) \
  X(ACCEPT, "accept") \
  X(BASE64_STRING, "base64String") \
  X(CONTENT_TYPE, "contentType") \
  X(HTTP_STATUS_CODE, "HTTPStatusCode") \
  X(INPUT_TEXT, "inputText") \
  X(INPUT_TYPE, "input_type") \
  X(INPUT_TYPE_MARENGO, "inputType") \
  X(MEDIA_SOURCE, "mediaSource") \
  X(MODEL_ID, "modelId") \
  X(RESPONSE_METADATA, "responseMetadata") \
  X(TEXT_TRUNCATE, "textTruncate") \
  X(TEXTS, "texts")

// The values mix a MIME type with content and search kinds; the list only groups them under one
// class.
#define RAVU_EM_BEDROCK_INPUT_TYPE(X) \
  X(APPLICATION_JSON, "application/json") \
  X(IMAGE, "image") \
  X(SEARCH_DOCUMENT, "search_document") \
  X(SEARCH_QUERY, "search_query") \
  X(TEXT, "text")

// BODY and the other names here become constants in their own namespace, apart from the request
// keys.
#define RAVU_EM_BEDROCK_OUTPUT_TYPE(X) \
  X(BODY, "body") \
  X(DATA, "data") \
  X(EMBEDDING, "embedding") \
  X(EMBEDDINGS, "embeddings")

namespace inference::em_invoker::bedrock_schema {

// X(BODY, "body") becomes a string_view constant BODY. `inline` lets several sources include this
// header and share one definition.
#define RAVU_EM_BEDROCK_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_BEDROCK_KEY(RAVU_EM_BEDROCK_CONSTANT) }
namespace input_type { RAVU_EM_BEDROCK_INPUT_TYPE(RAVU_EM_BEDROCK_CONSTANT) }
namespace output_type { RAVU_EM_BEDROCK_OUTPUT_TYPE(RAVU_EM_BEDROCK_CONSTANT) }
#undef RAVU_EM_BEDROCK_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.bedrock.
void init_schema_module();

}  // namespace inference::em_invoker::bedrock_schema
