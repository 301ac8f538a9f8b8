// ravu_inference.lm_invoker.schema.deepseek: the DeepSeek wire vocabulary as plain
// constant classes.
#include "inference/lm_invoker/chat_completions/schema/deepseek.h"

#include "rt/enums/str_enum.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::deepseek {

// Turns the two name and value lists of the header into Python classes of string constants, so
// both languages share one source. The macro makes each entry a pair, with the C++ name as text:
// X(TOOLS, "tools") becomes {"TOOLS", "tools"}.
#define RAVU_DEEPSEEK_MEMBER(name, value) {#name, value},

void init_schema_module() {
  constexpr const char* kModule = "ravu_inference.lm_invoker.schema.deepseek";
  nb::module_ m = rt::py::define_module(kModule, "Schemas for DeepSeek API.");
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in DeepSeek.",
                                            {RAVU_DEEPSEEK_KEYS(RAVU_DEEPSEEK_MEMBER)});
  // FUNCTION stands in both lists, which is no clash because each list fills its own class.
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in DeepSeek.",
      {RAVU_DEEPSEEK_INPUT_TYPES(RAVU_DEEPSEEK_MEMBER)});
  rt::py::set_all(m, {"Key", "InputType"});
}

#undef RAVU_DEEPSEEK_MEMBER

}  // namespace inference::lm_invoker::deepseek
