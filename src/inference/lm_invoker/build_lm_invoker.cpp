// ravu_inference.lm_invoker.build_lm_invoker: an LM invoker of the right provider class
// from a model id, credentials and a configuration map.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/modules.h"
#include "inference/providers.h"
#include "inference/utils/provider_table.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker {

using rt::py::is_mapping;
namespace {

using client_management::truthy;

constexpr const char* kModule = "ravu_inference.lm_invoker.build_lm_invoker";
constexpr const char* kPackage = "ravu_inference.lm_invoker";
constexpr const char* kChatCompletions = "openai_chat_completions_lm_invoker";
constexpr const char* kShortcutTable = "OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG";

// The class of each provider, by the module that defines it, in the order the
// invalid-provider message lists them: by value, save that DeepSeek has always stood
// before DeepInfra there. A class is looked up when the table is first used; a provider
// whose class this build does not hold is refused by name.
using Row = utils::ProviderRow;
constexpr auto kRows = [] {
  std::array rows{
#define LM(V, module, Class) Row{V, #module, #Class},
#define PROVIDER(M, V, id, lm, ...) RAVU_FACET(LM, lm, V)
#include "inference/providers.def"
#undef PROVIDER
#undef LM
  };
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.provider < b.provider; });
  auto deepseek = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.provider == "deepseek"; });
  if (deepseek != rows.begin() && deepseek != rows.end() && deepseek[-1].provider == "deepinfra")
    std::iter_swap(deepseek - 1, deepseek);
  return rows;
}();

utils::ProviderTable table(kPackage, "PROVIDER_TO_LM_INVOKER_MAP", "LM", kRows);

nb::object find(std::string_view module, std::string_view name) {
  return utils::find_built(kPackage, module, name);
}

// The API key a shortcut provider is built with: its own credentials or its own
// variable, never anything the target class would fall back to (OPENAI_API_KEY).
nb::object shortcut_key(nb::object credentials, std::string_view provider, const std::string& env) {
  if (credentials.is_none()) {
    const char* value = std::getenv(env.c_str());
    if (value) credentials = nb::str(value);
  }
  if (credentials.is_none() || !truthy(credentials))
    rt::py::raise_value_error("If credentials are not provided, the " + env +
                              " environment variable must be set.");
  if (PyUnicode_Check(credentials.ptr())) return credentials;
  if (is_mapping(credentials)) {
    nb::object key = credentials.attr("get")("api_key");
    if (PyUnicode_Check(key.ptr()) && truthy(key)) return key;
  }
  rt::py::raise_value_error("Credentials for provider " + rt::py::quoted(provider) +
                            " must be an API key or a mapping with a non-empty 'api_key' entry.");
}

nb::object build_lm_invoker(nb::object model_id, nb::object credentials, nb::object config) {
  static constinit rt::py::Once model_id_type{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  static constinit rt::py::Once build_invoker{
      [] { return rt::py::lookup("ravu_inference.utils.build_invoker.build_invoker"); }};
  nb::object id =
      PyUnicode_Check(model_id.ptr()) ? model_id_type.attr("from_string")(model_id) : model_id;
  nb::object provider = id.attr("provider");
  std::string name = rt::py::str(provider);

  nb::object shortcuts = find(kChatCompletions, kShortcutTable);
  nb::object row = shortcuts.is_valid() ? shortcuts.attr("get")(provider) : nb::none();
  if (!row.is_none()) {
    nb::dict own;
    if (!config.is_none()) {
      PyObject* copied =
          PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), config.ptr());
      if (!copied) throw nb::python_error();
      own = nb::steal<nb::dict>(copied);
    }
    // The provider's own root always wins over a caller's base_url.
    if (PyDict_DelItemString(own.ptr(), "base_url") < 0) PyErr_Clear();
    own["base_url"] = row[0];
    credentials = shortcut_key(credentials, name, rt::py::str(row[1]));
    config = own;
  }

  nb::object map = table.get();
  table.require_built(map, provider);
  return build_invoker(id, credentials, config, map);
}

}  // namespace

void init_build_lm_invoker() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a convenience function to build a language model invoker.");
  table.install(m);
  m.def("build_lm_invoker", &build_lm_invoker, nb::arg("model_id"),
        nb::arg("credentials").none() = nb::none(), nb::arg("config").none() = nb::none(),
        nb::sig("def build_lm_invoker(model_id: str | ModelId, credentials: str | Mapping[str, "
                "Any] | None = None, config: Mapping[str, Any] | None = None) -> BaseLMInvoker"),
        "Builds an LM invoker of the model id's provider class.\n\n"
        "`credentials` is an API key, a token, a JWE secret, a path to a Google service-account "
        "file ending in \".json\", or a mapping of credentials. Without credentials the invoker "
        "takes them from the provider's environment variable (for example ANTHROPIC_API_KEY, "
        "AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY, DATASAUR_API_KEY, GOOGLE_API_KEY, "
        "OPENAI_API_KEY, AZURE_OPENAI_API_KEY, SEA_LION_API_KEY, DEEPSEEK_API_KEY, "
        "OPENROUTER_API_KEY, SNOWFLAKE_PAT, PORTKEY_API_KEY, XAI_API_KEY, and for the "
        "OpenAI-compatible shortcut providers GROQ_API_KEY, TOGETHER_API_KEY and the like); a "
        "Datasaur JWE secret and Google Vertex AI service-account credentials have none.\n\n"
        "`config` holds further constructor arguments. It is written to the info log, so pass "
        "credentials only through `credentials`, never inside `config`.");
  rt::py::set_all(m, {"build_lm_invoker"});
}

}  // namespace inference::lm_invoker
