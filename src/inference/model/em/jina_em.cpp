// ravu_inference.model.em.jina_em: the Jina embedding model names.
#include "inference/model/modules.h"

namespace inference::model {
namespace {

// The older text models point at the name this table holds for the newest one.
constexpr const char* kV5TextSmall = "jina-embeddings-v5-text-small";

}  // namespace

// Declares the Jina embedding table, in which each superseded entry points to a successor of its
// own kind: the v3 and v2 text and code models to `kV5TextSmall`, the first CLIP model to
// "jina-clip-v2" and the first ColBERT model to "jina-colbert-v2".
void init_jina_em() {
  // A replacement is a model name and not an attribute name, since it goes straight into the
  // warning: JINA_CLIP_V1 warns with "Superseded by jina-clip-v2.". Nothing here links that text
  // to the JINA_CLIP_V2 entry, so a changed value must be changed in both places.
  define_table(
      {"ravu_inference.model.em.jina_em", "JinaEM", "Jina", "JinaEMInvoker",
       "JINA_EMBEDDINGS_V5_TEXT_SMALL"},
      {plain("JINA_EMBEDDINGS_V5_TEXT_SMALL", kV5TextSmall),
       plain("JINA_EMBEDDINGS_V5_TEXT_NANO", "jina-embeddings-v5-text-nano"),
       plain("JINA_EMBEDDINGS_V5_OMNI_SMALL", "jina-embeddings-v5-omni-small"),
       plain("JINA_EMBEDDINGS_V5_OMNI_NANO", "jina-embeddings-v5-omni-nano"),
       plain("JINA_EMBEDDINGS_V4", "jina-embeddings-v4"),
       superseded("JINA_EMBEDDINGS_V3", "jina-embeddings-v3", kV5TextSmall),
       superseded("JINA_EMBEDDINGS_V2_BASE_EN", "jina-embeddings-v2-base-en", kV5TextSmall),
       superseded("JINA_EMBEDDINGS_V2_BASE_CODE", "jina-embeddings-v2-base-code", kV5TextSmall),
       plain("JINA_CLIP_V2", "jina-clip-v2"),
       superseded("JINA_CLIP_V1", "jina-clip-v1", "jina-clip-v2"),
       plain("JINA_CODE_EMBEDDINGS_1_5B", "jina-code-embeddings-1.5b"),
       plain("JINA_CODE_EMBEDDINGS_0_5B", "jina-code-embeddings-0.5b"),
       plain("JINA_COLBERT_V2", "jina-colbert-v2"),
       superseded("JINA_COLBERT_V1_EN", "jina-colbert-v1-en", "jina-colbert-v2")});
}

}  // namespace inference::model
