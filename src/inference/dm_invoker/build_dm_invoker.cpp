#include "inference/dm_invoker/modules.h"
namespace inference::dm_invoker { void init_build_dm_invoker() {} }
