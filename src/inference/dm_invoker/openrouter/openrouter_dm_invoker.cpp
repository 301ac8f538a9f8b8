#include "inference/dm_invoker/modules.h"
namespace inference::dm_invoker::openrouter { void init_openrouter_dm_invoker() {} }
