// ravu_inference.model.em.openai_em: the OpenAI embedding model names.
#include "inference/model/modules.h"

namespace inference::model {

// Declares the OpenAI embedding table with two current names and one superseded one. The
// replacement named for "text-embedding-ada-002" is the value of the example entry, so the two
// should be changed together.
void init_openai_em() {
  define_table(
      {"ravu_inference.model.em.openai_em", "OpenAIEM", "OpenAI", "OpenAIEMInvoker",
       "TEXT_EMBEDDING_3_SMALL"},
      {plain("TEXT_EMBEDDING_3_SMALL", "text-embedding-3-small"),
       plain("TEXT_EMBEDDING_3_LARGE", "text-embedding-3-large"),
       superseded("TEXT_EMBEDDING_ADA_002", "text-embedding-ada-002", "text-embedding-3-small")});
}

}  // namespace inference::model
