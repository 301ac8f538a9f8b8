// ravu_inference.model.em.twelvelabs_em: the TwelveLabs embedding model names.
#include "inference/model/modules.h"

namespace inference::model {

void init_twelvelabs_em() {
  define_table({"ravu_inference.model.em.twelvelabs_em", "TwelveLabsEM", "TwelveLabs",
                "TwelveLabsEMInvoker", "MARENGO_3_0"},
               {plain("MARENGO_3_0", "marengo3.0")});
}

}  // namespace inference::model
