// The OpenAI-compatible gateway invokers: Datasaur, Portkey and Snowflake Cortex.
#include "inference/lm_invoker/schema/datasaur.h"
#include "inference/lm_invoker/schema/portkey.h"
#include "inference/modules.h"

namespace inference::lm_invoker::gateways {

void init_modules() {
  datasaur::init_schema_module();
  portkey::init_schema_module();
}

}  // namespace inference::lm_invoker::gateways
