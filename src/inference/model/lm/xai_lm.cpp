// ravu_inference.model.lm.xai_lm: the xAI language model names.
#include "inference/model/modules.h"

namespace inference::model {
namespace {

// One guidance text names both successors.
constexpr const char* kGrokSuccessors = "grok-4.5 / grok-4.6";

}  // namespace

// Declares the xAI language model table. The replacement of a superseded entry is free text placed
// in a sentence, so `kGrokSuccessors` can name two models and GROK_4_0709 warns with "Superseded
// by grok-4.5 / grok-4.6.". The image entry names a single successor, which is itself a plain
// entry. The GROK_4_20 attributes omit the "0309" in their values, so a changed value there
// needn't rename the attribute.
void init_xai_lm() {
  define_table(
      {"ravu_inference.model.lm.xai_lm", "XAILM", "xAI", "XAILMInvoker", "GROK_4_6"},
      {plain("GROK_4_6", "grok-4.6"), plain("GROK_4_5", "grok-4.5"), plain("GROK_4_3", "grok-4.3"),
       plain("GROK_BUILD_0_1", "grok-build-0.1"),
       superseded("GROK_IMAGINE_IMAGE_PRO_IMAGE", "grok-imagine-image-pro", "grok-imagine-image"),
       plain("GROK_IMAGINE_IMAGE", "grok-imagine-image"),
       plain("GROK_IMAGINE_VIDEO", "grok-imagine-video"),
       plain("GROK_4_20_REASONING", "grok-4.20-0309-reasoning"),
       plain("GROK_4_20_NON_REASONING", "grok-4.20-0309-non-reasoning"),
       plain("GROK_4_20_MULTI_AGENT", "grok-4.20-multi-agent-0309"),
       superseded("GROK_4_1_FAST_REASONING", "grok-4-1-fast-reasoning", kGrokSuccessors),
       superseded("GROK_4_1_FAST_NON_REASONING", "grok-4-1-fast-non-reasoning", kGrokSuccessors),
       superseded("GROK_4_FAST_REASONING", "grok-4-fast-reasoning", kGrokSuccessors),
       superseded("GROK_4_FAST_NON_REASONING", "grok-4-fast-non-reasoning", kGrokSuccessors),
       superseded("GROK_4_0709", "grok-4-0709", kGrokSuccessors)});
}

}  // namespace inference::model
