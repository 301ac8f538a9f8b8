// ravu_inference.model.em.google_em: the Google embedding model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the Google embedding table, where one plain name is both the example and the
// replacement given for every superseded entry. Two attributes hold "gemini-embedding-2-preview";
// as warnings are counted by attribute and not by value, each of them warns on its own.
void init_google_em() {
  define_table(
      {"ravu_inference.model.em.google_em", "GoogleEM", "Google", "GoogleEMInvoker",
       "GEMINI_EMBEDDING_001"},
      {plain("GEMINI_EMBEDDING_001", "gemini-embedding-001"),
       superseded("GEMINI_EMBEDDING_2", "gemini-embedding-2-preview", "gemini-embedding-001"),
       superseded("GEMINI_EMBEDDING_2_PREVIEW", "gemini-embedding-2-preview",
                  "gemini-embedding-001"),
       superseded("TEXT_EMBEDDING_005", "text-embedding-005", "gemini-embedding-001"),
       superseded("TEXT_MULTILINGUAL_EMBEDDING_002", "text-multilingual-embedding-002",
                  "gemini-embedding-001")});
}

}  // namespace inference::model
