// ravu_inference.model.lm.google_lm: the Google language model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the Google language model table. Several attributes leave out the "-preview" ending of
// their value, as GEMINI_3_1_PRO does for "gemini-3.1-pro-preview", so the value can't be derived
// from the attribute. The two superseded entries name plain entries of this table as their
// replacements.
void init_google_lm() {
  define_table(
      {"ravu_inference.model.lm.google_lm", "GoogleLM", "Google", "GoogleLMInvoker",
       "GEMINI_3_6_FLASH"},
      {plain("GEMINI_3_7_FLASH", "gemini-3.7-flash"), plain("GEMINI_3_6_FLASH", "gemini-3.6-flash"),
       plain("GEMINI_3_5_FLASH_CYBER", "gemini-3.5-flash-cyber"),
       plain("GEMINI_3_5_FLASH", "gemini-3.5-flash"),
       plain("GEMINI_3_5_FLASH_LITE", "gemini-3.5-flash-lite"),
       plain("GEMINI_3_1_PRO", "gemini-3.1-pro-preview"),
       plain("GEMINI_3_1_FLASH_IMAGE", "gemini-3.1-flash-image-preview"),
       superseded("GEMINI_3_1_FLASH_LITE", "gemini-3.1-flash-lite-preview",
                  "gemini-3.5-flash-lite"),
       plain("GEMINI_3_PRO_IMAGE", "gemini-3-pro-image-preview"),
       superseded("GEMINI_3_FLASH", "gemini-3-flash-preview", "gemini-3.5-flash")});
}

}  // namespace inference::model
