// Module initialisers of ravu_inference.dm_invoker.
#pragma once

#include "inference/providers.h"

namespace inference::dm_invoker {

void init_dm_invoker();        // ravu_inference.dm_invoker.dm_invoker
void init_build_dm_invoker();  // ravu_inference.dm_invoker.build_dm_invoker

// The provider invokers: <ns>::init_<module>() makes ravu_inference.dm_invoker.<module>,
// <ns>::init_schema_module() its vocabulary (the `dm` facet of the provider table).
#define DM(M, ns, module, Class) namespace ns { void init_##module(); void init_schema_module(); }
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, \
                 dm) RAVU_FACET(DM, dm, M)
#include "inference/providers.def"
#undef PROVIDER
#undef DM

}  // namespace inference::dm_invoker
