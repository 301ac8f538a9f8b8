// ravu_inference.model.em.cohere_em: the Cohere embedding model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the Cohere embedding table from plain entries only, so no name in it carries
// deprecation guidance. The example EMBED_V4_0 has to match the attribute of one of the entries.
void init_cohere_em() {
  define_table(
      {"ravu_inference.model.em.cohere_em", "CohereEM", "Cohere", "CohereEMInvoker", "EMBED_V4_0"},
      {plain("EMBED_V4_0", "embed-v4.0"), plain("EMBED_ENGLISH_V3_0", "embed-english-v3.0"),
       plain("EMBED_ENGLISH_LIGHT_V3_0", "embed-english-light-v3.0"),
       plain("EMBED_MULTILINGUAL_V3_0", "embed-multilingual-v3.0"),
       plain("EMBED_MULTILINGUAL_LIGHT_V3_0", "embed-multilingual-light-v3.0")});
}

}  // namespace inference::model
