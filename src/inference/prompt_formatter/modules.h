// Module initialisers of ravu_inference.prompt_formatter, called in this order by its
// package, and the helpers its modules share.
#pragma once

#include <utility>

#include "rt/py/object.h"

namespace inference::prompt_formatter {

void init_prompt_formatter();
void init_agnostic_prompt_formatter();
void init_huggingface_prompt_formatter();
void init_llama_prompt_formatter();
void init_mistral_prompt_formatter();
void init_openai_prompt_formatter();

// One (role, text) element of the list that `format` hands to `_format`.
std::pair<nb::object, nb::object> role_and_text(nb::handle element);

// separator.join(texts)
nb::object join(nb::handle separator, nb::handle texts);

// A chat-template formatter of one hub organisation: its constructor takes a model name
// (default `default_model`) and loads "<prefix><model name>".
void define_hub_formatter(const char* name, const char* module, const char* doc, const char* prefix,
                          const char* default_model);

}  // namespace inference::prompt_formatter
