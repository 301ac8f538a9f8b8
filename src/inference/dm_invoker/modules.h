// Module initialisers of ravu_inference.dm_invoker.
#pragma once

namespace inference::dm_invoker {

void init_dm_invoker();        // ravu_inference.dm_invoker.dm_invoker
void init_build_dm_invoker();  // ravu_inference.dm_invoker.build_dm_invoker

}  // namespace inference::dm_invoker
