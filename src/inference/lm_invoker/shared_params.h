// The constructor parameters every invoker shares: one table of their names, defaults
// and types. An invoker's `__init__` takes its signature, the types of those parameters
// and the values it hands on to its base's construction from it, and names only its own
// parameters around that block.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "inference/client_management/support.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/object.h"

namespace inference::lm_invoker::params {

// The shared parameters, in the order the invokers' signatures give them.
enum class Shared : uint8_t {
  default_hyperparameters,
  tools,
  response_schema,
  output_analytics,
  retry_config,
  thinking,
  input_transformers,
  output_transformers,
  input_transformer,
  output_transformer,
  client_config,
  content_policy,
  count,
};
inline constexpr size_t kShared = size_t(Shared::count);

enum class Default : uint8_t { required, none, off /* False */, text, setting };

struct Param {
  const char* name;
  Default def = Default::none;
  bool accepts_none = true;
  const char* value = nullptr;  // text: the default text; setting: the constant's dotted path
  Shared slot = Shared::count;  // a shared parameter's entry; count for the invoker's own
  Shared after = Shared::count;  // placed after this shared parameter (`signature`)
};

struct SharedParam {
  const char* name;
  Default def;
  const char* type;
};
inline constexpr SharedParam kTable[kShared] = {
    {"default_hyperparameters", Default::none, "Mapping[str, Any] | None"},
    {"tools", Default::none, "list[LMTool] | None"},
    {"response_schema", Default::none, "ResponseSchema | None"},
    {"output_analytics", Default::none, "bool | None"},
    {"retry_config", Default::none, "RetryConfig | dict[str, Any] | None"},
    {"thinking", Default::off, "bool | ThinkingConfig | dict[str, Any]"},
    {"input_transformers", Default::none, "list[InputTransformer] | None"},
    {"output_transformers", Default::none, "list[OutputTransformer] | None"},
    {"input_transformer", Default::none, "InputTransformerType | None"},
    {"output_transformer", Default::none, "OutputTransformerType | None"},
    {"client_config", Default::none, "ClientConfig | dict[str, Any] | None"},
    {"content_policy", Default::none, "ContentPolicy | dict[str, Any] | None"},
};

// The types of the shared parameters, as annotation text.
inline constexpr auto kTypes = [] {
  std::array<rt::py::Annotation, kShared> types{};
  for (size_t i = 0; i < kShared; ++i) types[i] = {kTable[i].name, kTable[i].type};
  return types;
}();

// An invoker's own parameters.
constexpr Param required(const char* name) { return {name, Default::required, false}; }
constexpr Param none(const char* name) { return {name}; }
constexpr Param off(const char* name) { return {name, Default::off, false}; }
constexpr Param text(const char* name, const char* value) {
  return {name, Default::text, false, value};
}
constexpr Param setting(const char* name, const char* dotted) {
  return {name, Default::setting, false, dotted};
}
// A shared parameter, with the table's default.
constexpr Param shared(Shared s) {
  return {kTable[size_t(s)].name, kTable[size_t(s)].def, true, nullptr, s};
}
// `p` with another default (`Default::required`: none).
constexpr Param with_default(Param p, Default def) {
  p.def = def;
  return p;
}
// `p` placed right after the shared parameter `s` in a `signature`.
constexpr Param after(Shared s, Param p) {
  p.after = s;
  return p;
}

// `ps` with no defaults before the shared parameter `until` (all of them by default): a
// step every caller passes those values to.
template <size_t N>
constexpr std::array<Param, N> without_defaults(std::array<Param, N> ps,
                                                Shared until = Shared::count) {
  for (Param& p : ps) {
    if (until != Shared::count && p.slot == until) break;
    p.def = Default::required;
  }
  return ps;
}

constexpr uint32_t bit(Shared s) { return 1u << unsigned(s); }

// A constructor's parameters: `lead`, then the shared parameters but those in `Omit`,
// each followed by the entries of `placed` that name it in `after`.
template <uint32_t Omit = 0, size_t L, size_t R = 0>
constexpr auto signature(std::array<Param, L> lead, std::array<Param, R> placed = {}) {
  std::array<Param, L + R + kShared - std::popcount(Omit)> out{};
  size_t n = 0;
  for (const Param& p : lead) out[n++] = p;
  for (size_t i = 0; i < kShared; ++i) {
    if (!(Omit & (1u << i))) out[n++] = shared(Shared(i));
    for (const Param& p : placed)
      if (size_t(p.after) == i) out[n++] = p;
  }
  if (n != out.size()) throw "a placed parameter names no shared parameter to follow";
  return out;
}

// The values of the shared parameters one call of a constructor was given; a parameter
// its signature lacks holds the table's default.
class SharedArgs {
 public:
  SharedArgs() {
    for (size_t i = 0; i < kShared; ++i)
      values_[i] = kTable[i].def == Default::off ? nb::object(nb::bool_(false)) : nb::none();
  }
  nb::object& operator[](Shared s) { return values_[size_t(s)]; }
  const nb::object& operator[](Shared s) const { return values_[size_t(s)]; }
  // Every shared value, as the keyword arguments of the base's construction.
  void add_to(nb::dict& kwargs) const {
    for (size_t i = 0; i < kShared; ++i)
      kwargs[client_management::interned(kTable[i].name)] = values_[i];
  }
  // `model_id` and every shared value, as keyword arguments.
  nb::dict kwargs(nb::handle model_id) const {
    nb::dict kwargs;
    kwargs[client_management::interned("model_id")] = model_id;
    add_to(kwargs);
    return kwargs;
  }

 private:
  std::array<nb::object, kShared> values_;
};

namespace detail {

template <size_t>
using Object = nb::object;

template <const auto& P>
constexpr size_t own_count() {
  size_t n = 0;
  for (const Param& p : P) n += p.slot == Shared::count;
  return n;
}

template <const auto& P>
constexpr auto own_indices() {
  std::array<size_t, own_count<P>()> at{};
  size_t n = 0;
  for (size_t i = 0; i < std::size(P); ++i)
    if (P[i].slot == Shared::count) at[n++] = i;
  return at;
}

inline nb::object default_of(const Param& p) {
  switch (p.def) {
    case Default::off: return nb::bool_(false);
    case Default::text: return nb::str(p.value);
    case Default::setting: return rt::py::lookup(p.value);
    default: return nb::none();
  }
}

template <const auto& P, size_t I>
auto arg_spec() {
  constexpr Param p = P[I];
  nb::arg a(p.name);
  a.none(p.accepts_none);
  if constexpr (p.def == Default::required)
    return a;
  else
    return a = default_of(p);
}

template <const auto& P, auto Fn, size_t... I, size_t... O>
void define(rt::py::ClassBuilder& b, const char* name, const char* doc, std::index_sequence<I...>,
            std::index_sequence<O...>) {
  auto call = [](nb::handle self, Object<I>... given) {
    std::array<nb::object, sizeof...(I)> values{std::move(given)...};
    SharedArgs shared;
    for (size_t i = 0; i < values.size(); ++i)
      if (P[i].slot != Shared::count) shared[P[i].slot] = values[i];
    constexpr auto own = own_indices<P>();
    return Fn(self, std::move(shared), std::move(values[own[O]])...);
  };
  if (doc)
    b.method(name, call, nb::arg("self"), arg_spec<P, I>()..., doc);
  else
    b.method(name, call, nb::arg("self"), arg_spec<P, I>()...);
}

}  // namespace detail

// Defines the method `name` (the constructor) of the class being built with the
// parameters `P` (`self` first): `Fn(self, SharedArgs, own parameters in their order)`.
template <const auto& P, auto Fn>
void define(rt::py::ClassBuilder& b, const char* name, const char* doc) {
  detail::define<P, Fn>(b, name, doc, std::make_index_sequence<std::size(P)>(),
                        std::make_index_sequence<detail::own_count<P>()>());
}
template <const auto& P, auto Fn>
void define_init(rt::py::ClassBuilder& b, const char* doc) {
  define<P, Fn>(b, "__init__", doc);
}

// The `client` property of a persistent invoker: its retained client, a RuntimeError in
// ephemeral mode.
inline nb::object retained_client(nb::handle self) {
  using client_management::interned;
  if (client_management::truthy(nb::getattr(self, interned("_is_ephemeral")))) {
    PyErr_SetString(PyExc_RuntimeError,
                    "client is not available in ephemeral mode; no client is retained between "
                    "calls.");
    throw nb::python_error();
  }
  return nb::getattr(self, interned("_client"));
}

}  // namespace inference::lm_invoker::params
