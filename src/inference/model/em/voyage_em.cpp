// ravu_inference.model.em.voyage_em: the Voyage embedding model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the Voyage embedding table, mixing plain names with two superseded ones whose
// replacements are themselves plain entries, so following a warning doesn't lead to a second one.
// The example is chosen by attribute name and not by position, which is why VOYAGE_4_LITE can
// stand third.
void init_voyage_em() {
  define_table(
      {"ravu_inference.model.em.voyage_em", "VoyageEM", "Voyage", "VoyageEMInvoker",
       "VOYAGE_4_LITE"},
      {plain("VOYAGE_4_LARGE", "voyage-4-large"), plain("VOYAGE_4", "voyage-4"),
       plain("VOYAGE_4_LITE", "voyage-4-lite"), plain("VOYAGE_4_NANO", "voyage-4-nano"),
       plain("VOYAGE_CONTEXT_4", "voyage-context-4"),
       plain("VOYAGE_MULTIMODAL_3_5", "voyage-multimodal-3.5"),
       plain("VOYAGE_CODE_4", "voyage-code-4"), plain("VOYAGE_CODE_3", "voyage-code-3"),
       superseded("VOYAGE_CONTEXT_3", "voyage-context-3", "voyage-context-4"),
       superseded("VOYAGE_CODE_2", "voyage-code-2", "voyage-code-3"),
       plain("VOYAGE_FINANCE_2", "voyage-finance-2"), plain("VOYAGE_LAW_2", "voyage-law-2")});
}

}  // namespace inference::model
