// Reading the provider table (providers.def): a file defines PROVIDER to pick the facets
// it needs, includes the table, and gets one expansion per provider. RAVU_FACET turns a
// facet into a call, or into nothing for a provider without it:
//
//   #define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM_ROW, em, V)
//   #define EM_ROW(V, ns, define, module, Class, schema) {V, #module, #Class},
//   #include "inference/providers.def"
//   #undef PROVIDER
//
// gives EM_ROW(V, <the facet's items>) for every provider with an `em` facet. A facet
// whose first item names its kind is read by a macro that dispatches on it with RAVU_CAT.
#pragma once

#define RAVU_UNPAREN(...) __VA_ARGS__
#define RAVU_CAT(a, b) RAVU_CAT_(a, b)
#define RAVU_CAT_(a, b) a##b

// `macro(leading..., items...)` for a facet `(items...)`; nothing for `()`.
#define RAVU_FACET(macro, facet, ...) RAVU_FACET_1(macro, (__VA_ARGS__), RAVU_UNPAREN facet)
#define RAVU_FACET_1(macro, leading, ...) RAVU_FACET_2(macro, leading, __VA_ARGS__)
#define RAVU_FACET_2(macro, leading, ...) __VA_OPT__(RAVU_FACET_3(macro, RAVU_UNPAREN leading, __VA_ARGS__))
#define RAVU_FACET_3(macro, ...) macro(__VA_ARGS__)
