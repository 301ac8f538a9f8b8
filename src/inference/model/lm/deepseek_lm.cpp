// ravu_inference.model.lm.deepseek_lm: the DeepSeek language model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the DeepSeek language model table from two plain names, the first of which is also the
// example used in the class documentation.
void init_deepseek_lm() {
  define_table({"ravu_inference.model.lm.deepseek_lm", "DeepSeekLM", "DeepSeek",
                "DeepSeekLMInvoker", "DEEPSEEK_V4_FLASH"},
               {plain("DEEPSEEK_V4_FLASH", "deepseek-v4-flash"),
                plain("DEEPSEEK_V4_PRO", "deepseek-v4-pro")});
}

}  // namespace inference::model
