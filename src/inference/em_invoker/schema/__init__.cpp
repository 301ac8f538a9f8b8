// ravu_inference.em_invoker.schema: the package of the embedding providers' wire
// vocabularies; each provider family adds its module.
#include "inference/em_invoker/modules.h"
#include "inference/providers.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker {

// The providers' vocabularies: <ns>_schema::init_schema_module() makes
// ravu_inference.em_invoker.schema.<ns>.
#define EM(M, ns, define, module, Class, schema) RAVU_CAT(SCHEMA_, schema)(ns)
// First pass over providers.def: a row marked `schema` declares its initializer, so `jina` yields
// `namespace jina_schema { void init_schema_module(); }`. The declarations must precede the
// function that calls them.
#define SCHEMA_schema(ns) namespace ns##_schema { void init_schema_module(); }
// A row marked `no_schema` expands to nothing, so it needs no schema source to link.
#define SCHEMA_no_schema(ns)
#define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM, em, M)
#include "inference/providers.def"
#undef PROVIDER
#undef SCHEMA_no_schema
#undef SCHEMA_schema
#undef EM

// The package is defined before its submodules, which are then added in the order of
// providers.def.
void init_schema_package() {
  rt::py::define_module("ravu_inference.em_invoker.schema",
                        "Modules concerning the embedding model invokers schemas used in Gen AI "
                        "applications.",
                        true);
// Second pass over the same rows with the macros redefined: `jina` now yields the call
// `jina_schema::init_schema_module();`.
#define EM(M, ns, define, module, Class, schema) RAVU_CAT(SCHEMA_, schema)(ns)
#define SCHEMA_schema(ns) ns##_schema::init_schema_module();
#define SCHEMA_no_schema(ns)
#define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM, em, M)
#include "inference/providers.def"
#undef PROVIDER
#undef SCHEMA_no_schema
#undef SCHEMA_schema
#undef EM
}

}  // namespace inference::em_invoker
