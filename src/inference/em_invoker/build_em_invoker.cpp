// ravu_inference.em_invoker.build_em_invoker: an embedding invoker from one model id,
// through the package's shared invoker builder and the table of embedding providers.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "inference/em_invoker/modules.h"
#include "inference/providers.h"
#include "inference/utils/provider_table.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker {
namespace {

constexpr const char* kModule = "ravu_inference.em_invoker.build_em_invoker";

// In the order the invalid-provider message lists them: by value.
constexpr auto kRows = [] {
  std::array rows{
#define EM(V, ns, define, module, Class, schema) utils::ProviderRow{V, #module, #Class},
#define PROVIDER(M, V, id, lm, chat, em, ...) RAVU_FACET(EM, em, V)
#include "inference/providers.def"
#undef PROVIDER
#undef EM
  };
  std::sort(rows.begin(), rows.end(),
            [](const utils::ProviderRow& a, const utils::ProviderRow& b) { return a.provider < b.provider; });
  return rows;
}();

utils::ProviderTable table("ravu_inference.em_invoker", "PROVIDER_TO_EM_INVOKER_MAP", "EM", kRows);

// The providers whose invokers take credentials as a mapping (an access key pair,
// service-account contents, LangChain keyword arguments).
bool takes_mapping_credentials(std::string_view provider) {
  return provider == "bedrock" || provider == "google" || provider == "langchain";
}

nb::object build_em_invoker(nb::object model_id, nb::object credentials, nb::object config) {
  static constinit rt::py::Once build{
      [] { return rt::py::lookup("ravu_inference.utils.build_invoker.build_invoker"); }};
  static constinit rt::py::Once model_id_type{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  nb::object id = PyUnicode_Check(model_id.ptr()) ? model_id_type.attr("from_string")(model_id) : model_id;
  nb::object provider = id.attr("provider");
  nb::object map = table.get();
  table.require_built(map, provider);
  int known = PySequence_Contains(map.ptr(), provider.ptr());
  if (known < 0) throw nb::python_error();
  std::string name = rt::py::str(provider);
  // A mapping the invoker cannot take would otherwise be dropped without a word, and the
  // invoker built without the credentials the caller meant to give.
  if (known && !credentials.is_none() && !PyUnicode_Check(credentials.ptr()) &&
      rt::py::is_mapping(credentials) && !takes_mapping_credentials(name))
    rt::py::raise_value_error("Credentials for provider " + rt::py::quoted(name) +
                              " must be given as text, not as a mapping.");
  // Snowflake's ids take a base URL for its LM invoker; its embeddings go through a
  // connection of Snowflake's connector, which takes no URL of ours.
  if (name == "snowflake" && rt::py::truthy(id.attr("path")))
    rt::py::raise_value_error("Invalid format: " + rt::py::repr(id.attr("to_string")()) +
                              ". Snowflake embeddings take a model name in their id, not a base URL: "
                              "give the connection in `config` as connection_config={...}.");
  return build(id, credentials, config, map);
}

}  // namespace

void init_build_em_invoker() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a convenience function to build an embedding model invoker.");
  table.install(m);
  m.attr("BaseEMInvoker") = rt::py::lookup("ravu_inference.em_invoker.em_invoker.BaseEMInvoker");
  m.def("build_em_invoker", &build_em_invoker, nb::arg("model_id"),
        nb::arg("credentials").none() = nb::none(), nb::arg("config").none() = nb::none(),
        nb::sig("def build_em_invoker(model_id: str | ModelId, credentials: str | Mapping[str, "
                "Any] | None = None, config: Mapping[str, Any] | None = None) -> BaseEMInvoker"),
        "Builds the embedding model invoker of the model id's provider.\n\n"
        "`model_id` is 'provider/model-name' (optionally with an endpoint or a class path) or a "
        "ModelId. `credentials` is an API key, a path to a Google service-account file ending in "
        "\".json\", or a mapping for Bedrock (access_key_id, secret_access_key), Google "
        "(service-account contents) and LangChain (keyword arguments of the embeddings class); "
        "without credentials the invoker takes them from its provider's environment variable.\n\n"
        "`config` holds further constructor arguments. It is written to the info log, so pass "
        "credentials only through `credentials`, never inside `config`.");
  rt::py::set_all(m, {"build_em_invoker"});
}

}  // namespace inference::em_invoker
