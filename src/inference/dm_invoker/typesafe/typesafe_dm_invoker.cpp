#include "inference/dm_invoker/modules.h"
namespace inference::dm_invoker::typesafe { void init_typesafe_dm_invoker() {} }
