// ravu_inference.lm_invoker.schema.openai: the wire vocabulary of the OpenAI Responses
// API as plain constant classes (and the vector-store file status as a StrEnum).
#include "inference/lm_invoker/openai/schema/openai.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::openai {

#define RAVU_OPENAI_MEMBER(name, value) {#name, value},

void init_schema_module() {
  rt::py::define_module("ravu_inference.lm_invoker", "Modules concerning the LM invokers.", true);
  rt::py::define_module("ravu_inference.lm_invoker.schema",
                        "The wire vocabularies of the LM invoker providers.", true);
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.openai";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for OpenAI Responses API.");
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in OpenAI.", {RAVU_OPENAI_KEYS(RAVU_OPENAI_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants("InputType", kModule,
                                                  "Defines valid input types in OpenAI.",
                                                  {RAVU_OPENAI_INPUT_TYPES(RAVU_OPENAI_MEMBER)});
  m.attr("OutputType") = rt::enums::make_constants("OutputType", kModule,
                                                   "Defines valid output types in OpenAI.",
                                                   {RAVU_OPENAI_OUTPUT_TYPES(RAVU_OPENAI_MEMBER)});
  m.attr("ResponseStatus") = rt::enums::make_constants(
      "ResponseStatus", kModule, "Defines the terminal statuses of an OpenAI response.",
      {RAVU_OPENAI_RESPONSE_STATUSES(RAVU_OPENAI_MEMBER)});
  m.attr("OpenAIBatchStatus") = rt::enums::make_constants(
      "OpenAIBatchStatus", kModule, "Defines the statuses of an OpenAI batch job.",
      {RAVU_OPENAI_BATCH_STATUSES(RAVU_OPENAI_MEMBER)});
  m.attr("FileUploadStatus") = rt::enums::make_str_enum(
      "FileUploadStatus", kModule,
      "Defines the processing statuses of a file added to an OpenAI vector store.",
      {RAVU_OPENAI_FILE_UPLOAD_STATUSES(RAVU_OPENAI_MEMBER)});
  rt::py::set_all(m, {"Key", "InputType", "OutputType", "ResponseStatus", "OpenAIBatchStatus",
                      "FileUploadStatus"});
}

#undef RAVU_OPENAI_MEMBER

}  // namespace inference::lm_invoker::openai
