// The wire vocabulary of the TwelveLabs embedding invoker. The Python module
// ravu_inference.em_invoker.schema.twelvelabs is built from these same lists.
#pragma once

#include <string_view>

// Each list here is an X-macro: it applies the macro it is given to pairs of a constant's name and
// its wire string. Further down the lists become string_view constants, grouped by namespace, and
// another macro can turn the same list into a different form, so a name and its string are written
// once.
#define RAVU_EM_TWELVELABS_KEY(X) \
  X(INPUT_KEY, "input_key") \
  X(INPUT_TYPE, "input_type") \
  X(MAX_RETRIES, "max_retries") \
  X(MULTI_INPUT, "multi_input") \
  X(MODEL_NAME, "model_name") \
  X(OUTPUT_KEY, "output_key") \
  X(TIMEOUT, "timeout") \
  X(VALUE, "value") \
  X(SEGMENTS, "segments")

// The suffix entries are joined to the first part of a MIME type: "audio" gives "audio_file" for
// bytes and "audio_url" for a link. VIDEO_URL must stay equal to "video" plus URL_SUFFIX, because
// the invoker compares with it to recognise a video link.
#define RAVU_EM_TWELVELABS_INPUT_TYPE(X) \
  X(FILE_SUFFIX, "_file") \
  X(MULTI_INPUT, "multi_input") \
  X(TEXT, "text") \
  X(VIDEO_URL, "video_url") \
  X(URL_SUFFIX, "_url")

// EMBEDDING_SUFFIX is joined the same way, so "image" gives "image_embedding".
#define RAVU_EM_TWELVELABS_OUTPUT_TYPE(X) \
  X(EMBEDDING_SUFFIX, "_embedding") \
  X(TEXT_EMBEDDING, "text_embedding")

#define RAVU_EM_TWELVELABS_TASK_STATUS(X) \
  X(READY, "ready") \
  X(FAILED, "failed")

// No namespace of constants is generated from this list below.
#define RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_OPTION(X) \
  X(AUDIO, "audio") \
  X(TRANSCRIPTION, "transcription") \
  X(VISUAL, "visual")

#define RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_SCOPE(X) \
  X(CLIP, "clip") \
  X(VIDEO, "video")

#define RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_PARAMS(X) \
  X(VIDEO_EMBED_CREATE_PARAMS, "video_embed_create_params") \
  X(VIDEO_EMBED_RETRIEVE_PARAMS, "video_embed_retrieve_params") \
  X(VIDEO_EMBEDDING_OPTIONS, "video_embedding_options") \
  X(WAIT_FOR_DONE_PARAMS, "wait_for_done_params")

namespace inference::em_invoker::twelvelabs_schema {

// Separate namespaces let a name recur: MULTI_INPUT and the other entries of one list cannot clash
// with those of another.
#define RAVU_EM_TWELVELABS_CONSTANT(name, value) inline constexpr std::string_view name = value;
namespace key { RAVU_EM_TWELVELABS_KEY(RAVU_EM_TWELVELABS_CONSTANT) }
namespace input_type { RAVU_EM_TWELVELABS_INPUT_TYPE(RAVU_EM_TWELVELABS_CONSTANT) }
namespace output_type { RAVU_EM_TWELVELABS_OUTPUT_TYPE(RAVU_EM_TWELVELABS_CONSTANT) }
namespace task_status { RAVU_EM_TWELVELABS_TASK_STATUS(RAVU_EM_TWELVELABS_CONSTANT) }
namespace video_embedding_scope { RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_SCOPE(RAVU_EM_TWELVELABS_CONSTANT) }
namespace video_embedding_params { RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_PARAMS(RAVU_EM_TWELVELABS_CONSTANT) }
#undef RAVU_EM_TWELVELABS_CONSTANT

// Defines the Python module ravu_inference.em_invoker.schema.twelvelabs.
void init_schema_module();

}  // namespace inference::em_invoker::twelvelabs_schema
