// ravu_inference.em_invoker.schema.twelvelabs: the TwelveLabs embedding wire vocabulary,
// plain classes of text constants compared with plain strings.
#include "inference/em_invoker/schema/twelvelabs.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::twelvelabs_schema {

// Each list entry X(name, value) becomes a pair of the name as text and its value, followed by the
// comma that separates it from the next.
#define RAVU_EM_TWELVELABS_MEMBER(name, value) {#name, value},

// Defines the module first, then attaches one constant class for each vocabulary list and finally
// declares the exported names.
void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.twelvelabs";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for TwelveLabs embedding API.");
  // One `name` serves as both the module attribute and the class name, so the two cannot drift
  // apart. The captures by reference are fine because the lambda is only called within this
  // function.
  auto constants = [&](const char* name, const char* doc, rt::enums::Members members) {
    m.attr(name) = rt::enums::make_constants(name, kModule, doc, members);
  };
  constants("Key", "Defines valid keys in TwelveLabs.", {RAVU_EM_TWELVELABS_KEY(RAVU_EM_TWELVELABS_MEMBER)});
  constants("InputType", "Defines valid input types in TwelveLabs.",
            {RAVU_EM_TWELVELABS_INPUT_TYPE(RAVU_EM_TWELVELABS_MEMBER)});
  constants("OutputType", "Defines valid output types in TwelveLabs.",
            {RAVU_EM_TWELVELABS_OUTPUT_TYPE(RAVU_EM_TWELVELABS_MEMBER)});
  constants("TaskStatus", "Defines the states of a TwelveLabs video embedding task.",
            {RAVU_EM_TWELVELABS_TASK_STATUS(RAVU_EM_TWELVELABS_MEMBER)});
  constants("VideoEmbeddingOption", "Defines the kinds of content a TwelveLabs video embedding is made of.",
            {RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_OPTION(RAVU_EM_TWELVELABS_MEMBER)});
  constants("VideoEmbeddingScope", "Defines the scopes of TwelveLabs video embedding segments.",
            {RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_SCOPE(RAVU_EM_TWELVELABS_MEMBER)});
  constants("VideoEmbeddingParams", "Defines the hyperparameter keys that apply to video items only.",
            {RAVU_EM_TWELVELABS_VIDEO_EMBEDDING_PARAMS(RAVU_EM_TWELVELABS_MEMBER)});
  // This list is kept by hand: a class added with `constants` above must be named here too, or a
  // star import will leave it out.
  rt::py::set_all(m, {"Key", "InputType", "OutputType", "TaskStatus", "VideoEmbeddingOption",
                      "VideoEmbeddingScope", "VideoEmbeddingParams"});
}

#undef RAVU_EM_TWELVELABS_MEMBER

}  // namespace inference::em_invoker::twelvelabs_schema
