// ravu_inference.lm_invoker.schema.xai: the wire vocabulary of xAI's chat API as plain
// constant classes.
#include "inference/lm_invoker/xai/schema/xai.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::xai {

// Publishes the key, input type and search type lists as three Python constant classes. The parent
// schema package is defined first, then the module that receives the classes. The list macros come
// from the header, so the Python values match the C++ constants.
#define RAVU_XAI_MEMBER(name, value) {#name, value},

void init_schema_module() {
  rt::py::define_module("ravu_inference.lm_invoker.schema",
                        "The wire vocabularies of the LM invoker providers.", true);
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.xai";
  nb::module_ m = rt::py::define_module(
      kModule,
      "Schema for xAI language models.\n\nReference: https://docs.x.ai/docs/api-reference");
  // Each pair expands to a braced entry, such as {"FILE_ID", "file_id"}, and its trailing comma
  // separates it from the next one.
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in xAI.",
                                            {RAVU_XAI_KEYS(RAVU_XAI_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in xAI.", {RAVU_XAI_INPUT_TYPES(RAVU_XAI_MEMBER)});
  m.attr("SearchType") = rt::enums::make_constants(
      "SearchType", kModule, "Defines valid search types in xAI.", {RAVU_XAI_SEARCH_TYPES(RAVU_XAI_MEMBER)});
  rt::py::set_all(m, {"Key", "InputType", "SearchType"});
}

#undef RAVU_XAI_MEMBER

}  // namespace inference::lm_invoker::xai
