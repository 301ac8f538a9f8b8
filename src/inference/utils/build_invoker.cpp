// ravu_inference.utils.build_invoker: an invoker of the class a provider map names, from a
// model id, credentials and a configuration map. Imported by the invoker factories.
#include <cctype>
#include <string>
#include <string_view>

#include "inference/companion.h"
#include "inference/utils/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::utils {

using rt::py::is_mapping;
namespace {

constexpr const char* kModule = "ravu_inference.utils.build_invoker";
// Datasaur issues its API keys with this prefix; any other credential text is a JWE secret.
constexpr std::string_view kDatasaurApiKeyPrefix = "ds_";
constexpr const char* kMask = "***";
// Beyond this nesting the log shows a placeholder instead of walking further.
constexpr int kMaxLogDepth = 16;

// What build_invoker needs from Python, filled once by init_build_invoker when the module is
// initialized. The functions below assume it is filled and don't check.
struct State {
  rt::py::Immortal model_id_type;
  rt::py::Immortal require_base_url;  // PROVIDERS_REQUIRE_BASE_URL
  rt::py::Immortal optional_path;     // PROVIDERS_OPTIONAL_PATH
  rt::py::Logger logger;
};
State state;

// dict(v): a new map holding the entries of the mapping `v`.
nb::dict copy_map(nb::handle v) {
  PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v.ptr());
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

using rt::py::truthy;

// The C call works on set objects and returns -1 on an error, such as an unhashable key, which is
// passed on as a Python exception.
bool in_set(const rt::py::Immortal& set, nb::handle key) {
  int r = PySet_Contains(set.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::string text_of(nb::handle v) { return rt::py::str(v); }

// ---- the logged copy of the configuration ----

// Entries that carry secrets by their role; they never reach the log.
constexpr std::string_view kUnloggedKeys[] = {
    "api_key",         "client_config",        "secret_access_key", "portkey_api_key",
    "provider_api_key", "jwe_secret_or_config", "credentials_info"};

// Keys (of the map or of maps inside it: headers, client options) whose values may be
// credentials. Token counts such as "max_tokens" are no secrets and stay visible.
bool is_secret_key(nb::handle key) {
  // Keys that are not text can't be matched against the word list, so they count as ordinary keys.
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string k = text_of(key);
  // Lowering the case lets a header such as "X-Api-Key" match: it becomes "x_api_key", which
  // contains "key". The match is on substrings, so it leans towards masking, and a harmless
  // "monkey" is masked as well.
  for (char& c : k) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view part :
       {"key", "secret", "password", "passcode", "auth", "credential"})
    if (k.find(part) != std::string::npos) return true;
  // Examines each occurrence of "token" and skips those that continue as "tokens". "max_tokens" is
  // therefore shown and "access_token" is masked. The search goes on after a skipped match, so
  // "tokens_token" is still caught by its second occurrence.
  for (size_t at = k.find("token"); at != std::string::npos; at = k.find("token", at + 1))
    if (k.compare(at, 6, "tokens") != 0) return true;
  return false;
}

bool looks_like_url(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) return false;
  std::string s = text_of(v);
  size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return false;
  for (size_t i = 1; i < sep; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Builds the version of a value that may be printed, in new containers, so the configuration
// passed to the invoker is not altered. Mappings come out as dicts, and lists and tuples keep
// their kind. Values under secret keys are replaced without being visited.
nb::object loggable(nb::handle value, int depth) {
  // log_build starts at depth 1, so containers are walked down to depth 16 and a value at depth 17
  // prints as "...". The limit also ends the recursion for a container that holds itself.
  if (depth > kMaxLogDepth) return nb::str("...");
  if (is_mapping(value)) {
    nb::dict out;
    for (nb::handle item : value.attr("items")()) {
      nb::handle k = item[0];
      out[k] = is_secret_key(k) ? nb::object(nb::str(kMask)) : loggable(item[1], depth + 1);
    }
    return out;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    nb::list out;
    for (nb::handle item : value) out.append(loggable(item, depth + 1));
    return PyTuple_Check(value.ptr()) ? nb::object(nb::tuple(out)) : nb::object(out);
  }
  if (looks_like_url(value)) {
    static constinit rt::py::Once redact{
        [] { return rt::py::lookup("ravu_inference.schema._helper.redact_url"); }};
    return redact(value, PY_SSIZE_T_MAX);
  }
  return nb::borrow(value);
}

void log_build(nb::handle invoker_class, const nb::dict& config) {
  // Checked first so that the copying and redaction are not paid for when the line would be
  // discarded.
  if (!state.logger.enabled(rt::py::Logger::INFO)) return;
  nb::dict shown;
  // Two levels of hiding apply here. A key listed in kUnloggedKeys is left out altogether at the
  // top level, while other keys that look secret stay visible with a masked value. Inside nested
  // maps only the masking applies, so a nested "api_key" appears as "***".
  for (auto [key, value] : config) {
    bool unlogged = false;
    if (PyUnicode_Check(key.ptr())) {
      std::string k = text_of(key);
      for (std::string_view u : kUnloggedKeys) unlogged = unlogged || k == u;
    }
    if (unlogged) continue;
    shown[key] = is_secret_key(key) ? nb::object(nb::str(kMask)) : loggable(value, 1);
  }
  state.logger.info("Building '" + text_of(invoker_class.attr("__name__")) +
                    "' with the following config:\n" + rt::py::repr(shown));
}

// ---- credentials ----

void process_str_credentials(nb::handle credentials, nb::handle provider, nb::handle config) {
  // Text credentials end up under exactly one key. For google, text ending in ".json" is taken as
  // a path to a file and other text as an API key. For datasaur, "ds_abc" goes to api_key and text
  // without that prefix to jwe_secret_or_config. Other providers get api_key.
  std::string p = text_of(provider), text = text_of(credentials);
  const char* key = "api_key";
  if (p == "google" && text.ends_with(".json")) key = "credentials_path";
  else if (p == "datasaur" && !text.starts_with(kDatasaurApiKeyPrefix)) key = "jwe_secret_or_config";
  config[key] = credentials;
}

// Spreads or stores a credentials map in the way each provider's invoker expects. The entries are
// written straight into config. A provider without a branch here leaves config as it was.
void process_dict_credentials(nb::handle credentials, nb::handle provider, nb::handle config) {
  std::string p = text_of(provider);
  nb::object get = credentials.attr("get");
  if (p == "bedrock") {
    // Read with get, so a missing entry is stored as None instead of raising.
    config["access_key_id"] = get("access_key_id");
    config["secret_access_key"] = get("secret_access_key");
  } else if (p == "datasaur") {
    config["jwe_secret_or_config"] = credentials;
  } else if (p == "google") {
    config["credentials_info"] = credentials;
  } else if (p == "langchain") {
    // A new map: the caller's model_kwargs is never extended in place.
    nb::object existing = config.attr("get")("model_kwargs");
    nb::dict merged = existing.is_none() ? nb::dict() : copy_map(existing);
    // Credentials are applied last and win: model_kwargs {"a": 1} with credentials {"a": 2, "b":
    // 3} gives {"a": 2, "b": 3}.
    for (nb::handle item : credentials.attr("items")()) merged[item[0]] = item[1];
    config["model_kwargs"] = merged;
  } else if (p == "portkey") {
    for (const char* key : {"portkey_api_key", "provider_api_key", "api_key", "provider", "config",
                            "custom_host"}) {
      // Presence is tested instead of using get, so a key absent from the credentials doesn't
      // overwrite the value config may already hold with None.
      int has = PySequence_Contains(credentials.ptr(), nb::str(key).ptr());
      if (has < 0) throw nb::python_error();
      if (has) config[key] = credentials[key];
    }
  }
}

// Chooses by the form of the credentials and changes config in place, which is why nothing is
// returned. None, or an object that is neither text nor a mapping, adds nothing, and the invoker
// is built from the configuration alone.
void process_credentials(nb::handle credentials, nb::handle provider, nb::handle config) {
  if (PyUnicode_Check(credentials.ptr())) process_str_credentials(credentials, provider, config);
  else if (!credentials.is_none() && is_mapping(credentials))
    process_dict_credentials(credentials, provider, config);
}

// ---- the builder ----

[[noreturn]] void raise_invalid_provider(nb::handle provider, nb::handle provider_map) {
  std::string message =
      "Invalid model provider: '" + text_of(provider) + "'.\nValid providers include:";
  for (nb::handle key : provider_map) message += "\n- '" + text_of(key) + "'";
  rt::py::raise_value_error(message);
}

// Resolves the model id, picks the class for its provider, and gathers the keyword arguments in a
// fixed order: the caller's config, then path and name from the id, then the credentials. Later
// steps replace earlier ones under the same key, so the id overrides config, and credentials
// override both.
nb::object build_invoker(nb::handle model_id, nb::handle credentials, nb::handle config,
                         nb::handle provider_map) {
  nb::object id = PyUnicode_Check(model_id.ptr())
                      ? state.model_id_type.attr("from_string")(model_id)
                      : nb::borrow(model_id);
  // ModelId accepts "openai/"; an invoker needs a model to call.
  auto blank = [](nb::handle v) { return v.is_none() || rt::py::str(v).empty(); };
  // It fails only if both are blank: an id with just a path or just a name goes on.
  if (blank(id.attr("name")) && blank(id.attr("path")))
    rt::py::raise_value_error("Invalid format: " + rt::py::repr(id.attr("to_string")()) +
                              ". Expected 'provider/model-name'.");
  nb::object provider = id.attr("provider");
  // Tested before the map is indexed, so an unknown provider gets a message listing the valid ones
  // instead of a bare KeyError.
  int known = PySequence_Contains(provider_map.ptr(), provider.ptr());
  if (known < 0) throw nb::python_error();
  if (!known) raise_invalid_provider(provider, provider_map);
  nb::object invoker_class = provider_map[provider];

  // The invoker gets its own map: the caller's, and the maps inside it, stay as they were.
  nb::dict kwargs = config.is_none() ? nb::dict() : copy_map(config);
  // The branches below compare the provider's text, whereas the set lookups use the provider
  // object itself.
  std::string p = text_of(provider);
  nb::object path = id.attr("path");
  // The path means something different per provider. One in the required set gets base_url even
  // when the path is empty. One in the optional set gets it only for a non-empty path, so a
  // base_url from config survives otherwise. For the remaining providers the path is not passed
  // on.
  if (p == "azure-openai") {
    kwargs["azure_endpoint"] = path;
  } else if (p == "langchain") {
    kwargs["model_class_path"] = path;
  } else if (in_set(state.require_base_url, provider) ||
             (in_set(state.optional_path, provider) && truthy(path))) {
    kwargs["base_url"] = path;
  }
  // No name argument is passed for datasaur. The others receive the model name under the keyword
  // their invoker class uses, "model_name" unless listed here.
  if (p != "datasaur") {
    const char* name_key = p == "azure-openai" ? "azure_deployment"
                           : p == "litellm"    ? "model_id"
                                               : "model_name";
    kwargs[name_key] = id.attr("name");
  }
  // Logged before the credentials are merged, so none of them can reach the line.
  log_build(invoker_class, kwargs);
  // Works directly on kwargs, so the call below sees the merged credentials.
  process_credentials(credentials, provider, kwargs);

  PyObject* invoker = PyObject_Call(invoker_class.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!invoker) throw nb::python_error();
  return nb::steal(invoker);
}

// The result type names classes of later modules: resolved when first asked for.
nb::object module_getattr(nb::str name) {
  // Python calls a module's __getattr__ just for names that normal lookup did not find, so
  // ordinary attributes don't pass through here.
  if (nb::cast<std::string>(name) == "Invoker") {
    static rt::py::Immortal invoker;
    // The union is made on the first request and kept, so later requests return the same object.
    // Importing the three invoker classes at module initialization instead would tie this module
    // to modules that come later.
    if (!invoker) {
      nb::object dm = rt::py::lookup("ravu_inference.dm_invoker.BaseDMInvoker");
      nb::object em = rt::py::lookup("ravu_inference.em_invoker.BaseEMInvoker");
      nb::object lm = rt::py::lookup("ravu_inference.lm_invoker.BaseLMInvoker");
      // Applies Python's | operator to the classes, which gives the union DM | EM | LM that serves
      // as a type.
      nb::object dm_em = nb::steal(PyNumber_Or(dm.ptr(), em.ptr()));
      if (!dm_em.is_valid()) throw nb::python_error();
      nb::object all = nb::steal(PyNumber_Or(dm_em.ptr(), lm.ptr()));
      if (!all.is_valid()) throw nb::python_error();
      invoker = all;
    }
    return nb::borrow(*invoker);
  }
  // Unknown names must raise AttributeError, since hasattr and getattr with a default rely on that
  // exception type.
  PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule, name.ptr());
  throw nb::python_error();
}

// Fills State first and then publishes the module's constants and functions, which completes what
// build_invoker reads when it is called.
void init_build_invoker(nb::module_& m) {
  nb::object model_id = rt::py::import("ravu_inference.schema.model_id");
  nb::object providers = model_id.attr("ModelProvider");
  state.model_id_type = model_id.attr("ModelId");
  state.optional_path = model_id.attr("PROVIDERS_OPTIONAL_PATH");
  state.logger = companion_logger(kModule);

  // The functions above spell these keys as literals and don't read this class, so a renamed key
  // has to be changed in both places.
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in the config.",
      {{"ACCESS_KEY_ID", "access_key_id"},
       {"API_KEY", "api_key"},
       {"AZURE_DEPLOYMENT", "azure_deployment"},
       {"AZURE_ENDPOINT", "azure_endpoint"},
       {"BASE_URL", "base_url"},
       {"CLIENT_CONFIG", "client_config"},
       {"CONFIG", "config"},
       {"CREDENTIALS_INFO", "credentials_info"},
       {"CREDENTIALS_PATH", "credentials_path"},
       {"CUSTOM_HOST", "custom_host"},
       {"JWE_SECRET_OR_CONFIG", "jwe_secret_or_config"},
       {"MODEL_ID", "model_id"},
       {"MODEL_KWARGS", "model_kwargs"},
       {"MODEL_NAME", "model_name"},
       {"MODEL_CLASS_PATH", "model_class_path"},
       {"PORTKEY_API_KEY", "portkey_api_key"},
       {"PROVIDER", "provider"},
       {"PROVIDER_API_KEY", "provider_api_key"},
       {"SECRET_ACCESS_KEY", "secret_access_key"}});
  nb::set require_base_url;
  require_base_url.add(providers.attr("DATASAUR"));
  state.require_base_url = require_base_url;
  m.attr("PROVIDERS_REQUIRE_BASE_URL") = require_base_url;
  m.attr("PROVIDERS_OPTIONAL_PATH") = *state.optional_path;
  // Publishes the naming rule for Python callers. build_invoker has the same two cases written out
  // and doesn't consult this map, so an edit here alone does not change which keyword is passed.
  nb::dict name_keys;
  name_keys[providers.attr("AZURE_OPENAI")] = "azure_deployment";
  name_keys[providers.attr("LITELLM")] = "model_id";
  m.attr("MODEL_NAME_KEY_MAP") = name_keys;
  rt::py::module_types(m, {{"PROVIDERS_REQUIRE_BASE_URL", "set[ModelProvider]"},
                           {"PROVIDERS_OPTIONAL_PATH", "set[ModelProvider]"},
                           {"MODEL_NAME_KEY_MAP", "dict[ModelProvider, str]"}});
  m.attr("DEFAULT_MODEL_NAME_KEY") = "model_name";
  m.attr("DATASAUR_API_KEY_PREFIX") = nb::str(kDatasaurApiKeyPrefix.data(), kDatasaurApiKeyPrefix.size());
  m.attr("logger") = state.logger.object();

  m.def("build_invoker", &build_invoker, nb::arg("model_id"), nb::arg("credentials").none(),
        nb::arg("config").none(), nb::arg("provider_to_invoker_map"),
        "An invoker of the class `provider_to_invoker_map` gives for the model id's provider, "
        "built with the id's path and name, `config` and `credentials` as keyword arguments.");
  // The credential helpers are callable from Python as well. They return nothing: the caller finds
  // the result in the config map it passed in.
  m.def("_process_credentials", &process_credentials, nb::arg("credentials").none(),
        nb::arg("provider"), nb::arg("config"));
  m.def("_process_str_credentials", &process_str_credentials, nb::arg("credentials"),
        nb::arg("provider"), nb::arg("config"));
  m.def("_process_dict_credentials", &process_dict_credentials, nb::arg("credentials"),
        nb::arg("provider"), nb::arg("config"));
  m.def("__getattr__", &module_getattr, nb::arg("name"));
}

}  // namespace

// Registers the initializer without running it, so the import of the model id module and the setup
// of State wait until this module is first needed.
void define_build_invoker() {
  rt::py::define_lazy_module(kModule, &init_build_invoker, "Defines the generic invoker builder.");
}

}  // namespace inference::utils
