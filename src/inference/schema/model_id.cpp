// ravu_inference.schema.model_id: the model id grammar and the provider list.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "inference/modules.h"
#include "inference/providers.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

constexpr const char* kModule = "ravu_inference.schema.model_id";
// A base URL, ":" and a name. The port, when the host has one, always belongs to the URL
// (the possessive `?+`): "http://host:8000" is never read as the URL "http://host" with
// the name "8000". A bracketed host is an IPv6 address.
constexpr const char* kUrlNamePattern =
    R"(^(https?://(?:\[[0-9A-Fa-f:.]+\]|[^:\s/\[\]]+)(?::\d+)?+(?:/[^:\s/]*)*/?):(.+)$)";
// A rest that names a server rather than a model: a URL, or a host and port before a
// path with no scheme ("127.0.0.1:8000/v1:m").
constexpr const char* kAddressPattern = R"(://|^[^:\s/]+:\d+/)";

struct State {
  rt::py::Immortal provider_enum;
  rt::py::Immortal optional_path;  // PROVIDERS_OPTIONAL_PATH
  rt::py::Immortal support_path;   // PROVIDERS_SUPPORT_PATH
  rt::py::Immortal url_name_regex;
  rt::py::Immortal address_regex;
  rt::py::Immortal validate_enum;
};

State& state() {
  static State s;
  return s;
}

bool contains(nb::handle set, nb::handle item) { return PySet_Contains(set.ptr(), item.ptr()) == 1; }

// Splits the rest of an id into (path, name). A rest that does not have the expected
// form is returned whole as the name when the path is optional.
nb::tuple parse_path(nb::str model_name, bool optional_path, bool validate_url) {
  std::string text = nb::cast<std::string>(model_name);
  nb::object failure;
  if (validate_url) {
    nb::object match = state().url_name_regex.attr("match")(model_name);
    if (!match.is_none()) return nb::make_tuple(match.attr("group")(1), match.attr("group")(2));
    failure = nb::handle(PyExc_ValueError)(nb::str("the text is not a base URL, ':' and a name"));
  } else {
    auto colon = text.find(':');
    if (colon != std::string::npos)
      return nb::make_tuple(nb::str(text.substr(0, colon).c_str()),
                            nb::str(text.substr(colon + 1).c_str()));
    failure = nb::handle(PyExc_ValueError)(nb::str("the text holds no ':'"));
  }
  // A rest that holds an address but not in the expected form is refused, never sent
  // whole as a model name to the provider's own host.
  if (optional_path &&
      (!validate_url || state().address_regex.attr("search")(model_name).is_none()))
    return nb::make_tuple(nb::none(), model_name);
  std::string expected = validate_url ? "base-url:name" : "path:name";
  rt::py::raise_from(PyExc_ValueError,
                     "Invalid format: " + rt::py::repr(model_name) + ". Expected " +
                         rt::py::quoted(expected) + ".",
                     failure);
}

std::string printed_set(nb::handle values) {
  std::string out = "{";
  bool first = true;
  for (nb::handle v : values) {
    if (!first) out += ", ";
    first = false;
    out += rt::py::repr(v);
  }
  return out + "}";
}

// Where a provider whose ids take no base URL takes one instead, as its invokers'
// constructors do; empty for a provider whose invokers take none.
std::string base_url_advice(std::string_view provider) {
  struct Advice {
    std::string_view provider;
    const char* where;
  };
  // The Chat Completions providers that send every call to their own API root
  // (GENERIC_ADVICE in the table): a server of the caller's that speaks that API is
  // reached through the generic row.
  constexpr const char* kGeneric =
      ": for a server of your own that speaks the Chat Completions API, use the id "
      "'openai-chat-completions/<base-url>:<model-name>'";
  constexpr Advice kAdvice[] = {
#define GENERIC_ADVICE kGeneric
#define ID(M, V, tag, ...) RAVU_CAT(ADVICE_, tag)(V __VA_OPT__(, ) __VA_ARGS__)
#define ADVICE_optional(V)
#define ADVICE_required(V)
#define ADVICE_advice(V, where) {V, where},
#define PROVIDER(M, V, id, ...) RAVU_FACET(ID, id, M, V)
#include "inference/providers.def"
#undef PROVIDER
#undef ADVICE_advice
#undef ADVICE_required
#undef ADVICE_optional
#undef ID
#undef GENERIC_ADVICE
  };
  for (const Advice& a : kAdvice)
    if (a.provider == provider) return a.where;
  return {};
}

nb::object from_string(nb::handle cls, nb::str model_id, nb::object validation_map) {
  State& s = state();
  nb::dict empty;
  nb::object map = (validation_map.is_none() || !nb::bool_(validation_map)) ? nb::object(empty)
                                                                             : validation_map;
  for (nb::handle key : map) s.validate_enum(s.provider_enum.get(), key);

  std::string id = nb::cast<std::string>(model_id);
  auto slash = id.find('/');
  if (slash == std::string::npos)
    rt::py::raise_value_error("Invalid format: " + rt::py::repr(model_id) +
                              ". Expected 'provider/model-name'.");
  nb::str provider(id.substr(0, slash).c_str());
  nb::str rest(id.substr(slash + 1).c_str());
  s.validate_enum(s.provider_enum.get(), provider);

  nb::object path = nb::none();
  nb::object name = nb::none();
  std::string provider_text = nb::cast<std::string>(provider);
  if (contains(s.support_path.get(), provider)) {
    bool optional_path = contains(s.optional_path.get(), provider);
    bool validate_url = provider_text != "langchain";
    nb::tuple parsed = rt::py::unpack(cls.attr("_parse_path")(rest, optional_path, validate_url), 2);
    path = parsed[0];
    name = parsed[1];
  } else if (provider_text == "datasaur") {
    path = rest;
  } else {
    // A provider whose ids take no base URL: a URL in the name would be sent as a model
    // name, with the caller's key, to the provider's own host.
    if (nb::cast<std::string>(rest).find("://") != std::string::npos)
      rt::py::raise_value_error("Invalid format: " + rt::py::repr(rest) + ". Provider " +
                                rt::py::quoted(provider_text) +
                                " takes a model name in its id, not a base URL" +
                                base_url_advice(provider_text) + ".");
    name = rest;
  }

  if (PyMapping_HasKey(map.ptr(), provider.ptr())) {
    nb::object allowed = map[provider];
    if (PySequence_Contains(allowed.ptr(), name.ptr()) != 1)
      rt::py::raise_value_error("Invalid " + rt::py::repr(provider) +
                                " model: " + rt::py::repr(name) +
                                ". Valid model names: " + printed_set(allowed) + ".");
  }
  return cls(nb::arg("provider") = provider, nb::arg("name") = name, nb::arg("path") = path);
}

std::string text_of(nb::handle value) { return value.is_none() ? "" : rt::py::str(value); }

nb::str to_string(nb::handle self) {
  std::string path = text_of(self.attr("path"));
  std::string name = text_of(self.attr("name"));
  std::string joined = path;
  if (!name.empty()) joined = joined.empty() ? name : joined + ":" + name;
  return nb::str((rt::py::str(self.attr("provider")) + "/" + joined).c_str());
}

nb::str to_log_string(nb::handle self) {
  std::string provider = rt::py::str(self.attr("provider"));
  std::string name = text_of(self.attr("name"));
  return nb::str((name.empty() ? provider : provider + "/" + name).c_str());
}

void build_model_id(nb::module_& m) {
  nb::handle provider = state().provider_enum.get();
  namespace ty = rt::py::typing;
  nb::object opt_str = ty::optional(ty::builtin("str"));
  rt::records::RecordBuilder b("ModelId", kModule);
  b.doc("Defines a representation of a valid model id.");
  b.field("provider", provider)
      .field("name", opt_str, nb::none())
      .field("path", opt_str, nb::none());
  b.classmethod("from_string", &from_string, nb::arg("cls"), nb::arg("model_id"),
                nb::arg("validation_map") = nb::none());
  b.method("to_string", &to_string, nb::arg("self"));
  b.method("to_log_string", &to_log_string, nb::arg("self"));
  b.staticmethod("_parse_path", &parse_path, nb::arg("model_name"), nb::arg("optional_path"),
                 nb::arg("validate_url"));
  rt::py::method_types(
      b, "from_string",
      {{"validation_map", "Mapping[str | ModelProvider, Collection[str]] | None"},
       {"return", "Self"}});
  rt::py::method_types(b, "_parse_path", {{"return", "tuple[str | None, str | None]"}});
  m.attr("ModelId") = b.build();
}

}  // namespace

void init_model_id() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the model id schema.");
  State& s = state();
  s.validate_enum = rt::py::lookup("ravu_core.utils.validate_enum");

  nb::object provider = rt::enums::make_str_enum(
      "ModelProvider", kModule, "Defines the supported model providers.",
      {
#define PROVIDER(M, V, ...) {#M, V},
#include "inference/providers.def"
#undef PROVIDER
      });
  m.attr("ModelProvider") = provider;
  s.provider_enum = provider;

  m.attr("PROVIDER_SEPARATOR") = "/";
  m.attr("PATH_SEPARATOR") = ":";
  m.attr("URL_NAME_REGEX_PATTERN") = kUrlNamePattern;
  // An id whose path is optional may have one; an id whose path is required must.
  nb::set optional_path;
  nb::set support_path;
#define ID(M, V, tag, ...) RAVU_CAT(PATH_, tag)(M)
#define PATH_optional(M) optional_path.add(provider.attr(#M));
#define PATH_required(M) support_path.add(provider.attr(#M));
#define PATH_advice(M)
#define PROVIDER(M, V, id, ...) RAVU_FACET(ID, id, M, V)
#include "inference/providers.def"
#undef PROVIDER
#undef PATH_advice
#undef PATH_required
#undef PATH_optional
#undef ID
  for (nb::handle p : optional_path) support_path.add(p);
  m.attr("PROVIDERS_OPTIONAL_PATH") = optional_path;
  m.attr("PROVIDERS_SUPPORT_PATH") = support_path;
  rt::py::module_types(m, {{"PROVIDERS_OPTIONAL_PATH", "set[ModelProvider]"},
                           {"PROVIDERS_SUPPORT_PATH", "set[ModelProvider]"}});
  s.optional_path = optional_path;
  s.support_path = support_path;
  s.url_name_regex = nb::module_::import_("re").attr("compile")(kUrlNamePattern);
  s.address_regex = nb::module_::import_("re").attr("compile")(kAddressPattern);

  rt::py::defer_module(m, &build_model_id);
}

}  // namespace inference::schema
