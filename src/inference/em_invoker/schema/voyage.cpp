// ravu_inference.em_invoker.schema.voyage: the Voyage embedding wire vocabulary.
#include "inference/em_invoker/schema/voyage.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::voyage_schema {

// Stringizes the constant's name and pairs it with its wire string: X(QUERY, "query") becomes
// {"QUERY", "query"}, with the comma that separates it from the next entry.
#define RAVU_EM_VOYAGE_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.em_invoker.schema.voyage";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for Voyage embedding API.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Voyage.",
                                   {RAVU_EM_VOYAGE_KEY(RAVU_EM_VOYAGE_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants("InputType", kModule, "Defines valid input types in Voyage.",
                                   {RAVU_EM_VOYAGE_INPUT_TYPE(RAVU_EM_VOYAGE_MEMBER)});
  // VoyageInputType and EmbedMode are built with make_str_enum, unlike the two classes above,
  // which use make_constants. InputType holds kinds of content such as "image_url", while
  // VoyageInputType holds "query" and "document", so one cannot stand in for the other.
  m.attr("VoyageInputType") = rt::enums::make_str_enum("VoyageInputType", kModule, "Defines valid input types for Voyage embedding API.",
                                   {RAVU_EM_VOYAGE_VOYAGE_INPUT_TYPE(RAVU_EM_VOYAGE_MEMBER)});
  m.attr("EmbedMode") = rt::enums::make_str_enum("EmbedMode", kModule, "Defines the embedding modes of Voyage models.",
                                   {RAVU_EM_VOYAGE_EMBED_MODE(RAVU_EM_VOYAGE_MEMBER)});
  rt::py::set_all(m, {"Key", "InputType", "VoyageInputType", "EmbedMode"});
}

#undef RAVU_EM_VOYAGE_MEMBER

}  // namespace inference::em_invoker::voyage_schema
