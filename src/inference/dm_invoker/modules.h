// Module initialisers of ravu_inference.dm_invoker.
#pragma once

namespace inference::dm_invoker {

void init_dm_invoker();        // ravu_inference.dm_invoker.dm_invoker
void init_build_dm_invoker();  // ravu_inference.dm_invoker.build_dm_invoker

namespace openai {
void init_openai_dm_invoker();  // ravu_inference.dm_invoker.openai_dm_invoker
}
namespace typesafe {
void init_typesafe_dm_invoker();  // ravu_inference.dm_invoker.typesafe_dm_invoker
}
namespace openrouter {
void init_openrouter_dm_invoker();  // ravu_inference.dm_invoker.openrouter_dm_invoker
}

}  // namespace inference::dm_invoker
