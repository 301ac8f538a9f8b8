// ravu_inference.lm_invoker.schema.openai: the wire vocabulary of the OpenAI Responses
// API as plain constant classes (and the vector-store file status as a StrEnum).
#include "inference/lm_invoker/openai/schema/openai.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::lm_invoker::openai {

// Builds the Python module of wire names by expanding the header's macro lists, so Python and C++
// read the same strings. RAVU_OPENAI_MEMBER turns an entry into a pair of its own name and its
// text: X(TYPE, "type") becomes {"TYPE", "type"}. Five lists become plain constant classes and the
// file upload list a string enum. The Response record is left to a deferred loader, since building
// it brings in pydantic.
#define RAVU_OPENAI_MEMBER(name, value) {#name, value},

namespace {

// What a Responses API response must hold to be read as one (the fields the provider
// always sends); everything else is optional and kept.
nb::object response_record(const char* module) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder item("ResponseOutputItem", module);
  item.doc("One output item of a response: its `type`, and whatever else it carries.");
  // Unknown members are kept on the record instead of being dropped or refused, and pydantic puts
  // off making the validator until the record is first used.
  item.config("extra", nb::str("allow"));
  item.config("defer_build", nb::bool_(true));
  item.field("type", str_t);
  nb::object item_cls = item.build();

  rt::records::RecordBuilder b("Response", module);
  b.doc("A Responses API response, as a batch output line carries it.");
  b.config("extra", nb::str("allow"));
  b.config("defer_build", nb::bool_(true));
  // The fields up to `tools` have no default, so a reply that lacks one is refused. `object` must
  // be exactly "response"; the entries of `output` are checked just for a text `type`, those of
  // `tools` not at all.
  b.field("id", str_t)
      .field("created_at", ty::builtin("float"))
      .field("model", str_t)
      .field("object", ty::literal({nb::str("response")}))
      .field("output", ty::list_of(item_cls))
      .field("parallel_tool_calls", ty::builtin("bool"))
      .field("tool_choice", ty::any())
      .field("tools", ty::list_of(ty::any()));
  // With a default of None and no type check, an absent member and a null one read alike, and a
  // new shape of `usage` or `error` cannot make the record fail.
  for (const char* optional : {"status", "error", "incomplete_details", "instructions", "usage",
                               "metadata", "temperature", "top_p", "max_output_tokens",
                               "previous_response_id", "reasoning", "text", "truncation", "user"})
    b.field(optional, ty::any(), nb::none());
  return b.build();
}

}  // namespace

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
  // The record (and pydantic with it) is made when first read.
  rt::py::defer_module(m, [](nb::module_& m) {
    // Runs when the deferred part of the module is loaded; until then the module holds the
    // constants without this class.
    m.attr("Response") = response_record("ravu_inference.lm_invoker.schema.openai");
  });
  // "Response" is listed before the attribute exists, so this name and the one the deferred loader
  // sets must stay the same.
  rt::py::set_all(m, {"Key", "InputType", "OutputType", "ResponseStatus", "OpenAIBatchStatus",
                      "FileUploadStatus", "Response"});
}

#undef RAVU_OPENAI_MEMBER

}  // namespace inference::lm_invoker::openai
