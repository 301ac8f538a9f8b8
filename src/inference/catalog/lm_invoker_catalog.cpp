// ravu_inference.catalog.lm_invoker_catalog: named LM invokers from a table, their cells
// resolved against the environment and the caller's objects, and the named prompt
// builders attached to them.
#include <string>

#include "inference/catalog/modules.h"
#include "inference/catalog/resolution.h"
#include "inference/client_management/support.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::catalog {
namespace {

// The dotted Python module name handed to both class builders, so KeywordPrefix and
// LMInvokerCatalog carry the same module.
constexpr const char* kModule = "ravu_inference.catalog.lm_invoker_catalog";

using client_management::truthy;

// Both sets are filled in init_lm_invoker_catalog before the class is built. init_component
// dereferences them for every record, so no record can be loaded earlier.
rt::py::Immortal g_required;
rt::py::Immortal g_optional;

// The three values go to the Python factory by keyword, so its parameter names matter here and
// their order does not.
nb::object build_lm_invoker(nb::handle model_id, nb::handle credentials, nb::handle config) {
  static constinit rt::py::Once factory{
      [] { return rt::py::lookup("ravu_inference.lm_invoker.build_lm_invoker.build_lm_invoker"); }};
  // None is a valid value for `credentials` here: load_credentials returns it for an empty cell.
  return factory(nb::arg("model_id") = model_id, nb::arg("credentials") = credentials,
                 nb::arg("config") = config);
}

// Gathers two dicts keyed by record name in one pass: the components from build_components, and
// the explicit prompt names that the callback reads from the same records. Only records that name
// a prompt builder appear in the second, so a missing key means no choice of its own.
nb::object build_catalog(nb::handle cls, nb::handle data_list, nb::handle objects) {
  nb::dict names;
  nb::str column("prompt_builder_name");
  // A repeated name takes the later record whole, its explicit prompt name (or none) too.
  nb::dict components = build_components(cls, data_list, objects, [&](nb::handle record, nb::handle name) {
    nb::object explicit_name = extract_string_data(record, column);
    // Records "a" with prompt name "p1" and then "a" with an empty cell first set names["a"] to
    // "p1" and then delete it. The `contains` test comes before the deletion because
    // PyDict_DelItem raises KeyError for an absent key, which is the usual case for a record
    // without a prompt name.
    if (truthy(explicit_name))
      names[name] = explicit_name;
    else if (names.contains(name) && PyDict_DelItem(names.ptr(), name.ptr()) < 0)
      throw nb::python_error();
  });
  return cls(nb::arg("components") = components, nb::arg("prompt_builder_names") = names);
}

// The order of the steps decides which error a bad record reports: column names first, then model
// id, credentials and config, then the factory's own errors, and the prompt cells last. The
// invoker therefore already exists when a prompt cell is refused.
nb::tuple init_component(nb::handle data, nb::handle objects) {
  validate_columns(data, *g_required, *g_optional);
  nb::object name = extract_string_data(data, nb::str("name"));
  nb::object model_id = load_model_id(data);
  nb::object credentials = load_credentials(data);
  nb::object config = load_config(data, objects);
  nb::object invoker = build_lm_invoker(model_id, credentials, config);
  nb::object system_template = extract_string_data(data, nb::str("system_template"));
  nb::object user_template = extract_string_data(data, nb::str("user_template"));
  // An empty cell comes back as an empty mapping, which is falsy and so does not count as inline
  // input below. A cell holding a JSON list or number raises ValueError here.
  nb::object kwargs = mapping_cell(data, "prompt_builder_kwargs");
  nb::object explicit_name = extract_string_data(data, nb::str("prompt_builder_name"));
  // One filled cell is enough: with only `user_template` set, the inline prompt is built and
  // `system_template` is passed on as an empty string. With all three empty the invoker's prompt
  // is left untouched, so apply_prompt_selection can still attach a builder.
  bool inline_input = truthy(system_template) || truthy(user_template) || truthy(kwargs);
  // The explicit name is read here only for this conflict check. build_catalog reads the cell
  // again and stores it, since this function can return nothing but the name and the component.
  if (inline_input && truthy(explicit_name))
    rt::py::raise_value_error("Invoker record " + rt::py::repr(name) +
                              " cannot combine prompt_builder_name with inline prompt input.");
  // What `build` returns replaces the invoker and becomes the stored component.
  if (inline_input)
    invoker = invoker.attr("prompt").attr("build")(
        nb::arg("system_template") = system_template, nb::arg("user_template") = user_template,
        nb::arg("prompt_builder_kwargs") = kwargs);
  return nb::make_tuple(name, invoker);
}

// Accepts three shapes and always ends with a config object: None gives one with its defaults, an
// existing instance is returned as the same object, and anything else must pass `model_validate`.
nb::object resolve_prompt_selection(nb::handle prompt_selection) {
  static constinit rt::py::Once config_type{
      [] { return rt::py::lookup("ravu_inference.schema.PromptSelectionConfig"); }};
  if (prompt_selection.is_none()) return config_type();
  // PyObject_IsInstance returns -1 with a Python error set when the test itself fails. That has to
  // be handled before the truth test, because -1 would count as true.
  int is_config = PyObject_IsInstance(prompt_selection.ptr(), config_type.ptr());
  if (is_config < 0) throw nb::python_error();
  if (is_config) return nb::borrow(prompt_selection);
  return config_type.attr("model_validate")(prompt_selection);
}

// Returns the catalog's own dict, not a copy. The type is checked first because the typed borrow
// does no check, and the callers then use dict operations on the result.
nb::dict components_of(nb::handle catalog) {
  nb::object components = catalog.attr("components");
  if (!PyDict_Check(components.ptr()))
    rt::py::raise_type_error("The prompt builder catalog's components must be a dict, not " +
                             std::string(Py_TYPE(components.ptr())->tp_name) + ".");
  return nb::borrow<nb::dict>(components);
}

// Checks each name that could be chosen, whether or not an invoker would end up using it, so a
// wrong entry for an absent model is reported too. The set makes a name used in several places
// appear once in the error.
void validate_prompt_names(nb::handle self, nb::handle catalog, nb::handle selection) {
  nb::set names;
  auto add_values = [&](nb::handle mapping) {
    for (nb::handle value : mapping.attr("values")()) names.add(value);
  };
  add_values(self.attr("prompt_builder_names"));
  add_values(selection.attr("model_id_prompt_names"));
  add_values(selection.attr("provider_prompt_names"));
  nb::object default_name = selection.attr("default_prompt_name");
  // None means that no default was given, so it must not be looked up as a name.
  if (!default_name.is_none()) names.add(default_name);
  nb::dict available = components_of(catalog);
  nb::list missing;
  for (nb::handle name : names)
    if (!available.contains(name)) missing.append(name);
  if (nb::len(missing) == 0) return;
  // Set order can differ between runs, so sorting keeps the message stable: names "b", "a" and "c"
  // against a catalog holding only "c" report ['a', 'b'].
  missing.sort();
  rt::py::raise_value_error("Missing prompt builder names: " + rt::py::repr(missing));
}

// Tries the sources from most to least specific and stops at the first non-empty name. With
// {"fast": "p1"} on the catalog and {"m": "p2"} for model ids, invoker "fast" gets "p1" even if
// its model id is "m", while another invoker of model "m" gets "p2".
nb::object select_prompt_name(nb::handle self, nb::handle invoker_name, nb::handle invoker,
                              nb::handle prompt_selection) {
  auto entry = [](nb::handle mapping, nb::handle key) -> nb::object {
    // `get` yields None for an absent key, so a missing entry and an empty one both fall through
    // to the next source.
    return mapping.attr("get")(key);
  };
  nb::object name = entry(self.attr("prompt_builder_names"), invoker_name);
  if (truthy(name)) return name;
  name = entry(prompt_selection.attr("model_id_prompt_names"), invoker.attr("model_id"));
  if (truthy(name)) return name;
  name = entry(prompt_selection.attr("provider_prompt_names"), invoker.attr("model_provider"));
  if (truthy(name)) return name;
  name = prompt_selection.attr("default_prompt_name");
  // An empty default is turned into None, so "no choice" has one form for callers.
  return truthy(name) ? name : nb::none();
}

// Resolves the selection, validates all names, and only then walks the invokers, so a missing name
// raises before any invoker has been changed. The three helpers are called through `self`, so
// overrides in a Python subclass take effect.
nb::object apply_prompt_selection(nb::handle self, nb::handle prompt_builder_catalog,
                                  nb::handle prompt_selection) {
  nb::object selection = self.attr("_resolve_prompt_selection")(prompt_selection);
  self.attr("_validate_prompt_names")(prompt_builder_catalog, selection);
  nb::dict builders = components_of(prompt_builder_catalog);
  nb::object select = self.attr("_select_prompt_name");
  for (auto [name, invoker] : nb::dict(self.attr("components"))) {
    nb::object prompt = invoker.attr("prompt");
    // An invoker that already has a prompt builder keeps it, even when a name is configured for
    // it. This is tested before selection, so its model id and provider are not read.
    if (!prompt.attr("prompt_builder").is_none()) continue;
    nb::object chosen = select(name, invoker, selection);
    if (!truthy(chosen)) continue;
    // The names that select_prompt_name can return have been validated above. An override that
    // returns some other name ends in a KeyError here.
    nb::object builder = builders[chosen];
    // The return value is dropped and the components are not written back, so the attachment must
    // take effect on the invoker's own prompt object.
    prompt.attr("build")(nb::arg("prompt_builder") = builder);
  }
  return nb::borrow(self);
}

nb::object name_set(std::initializer_list<const char*> names) {
  nb::set set;
  for (const char* name : names) set.add(nb::str(name));
  return set;
}

}  // namespace

// init_resolution must come first because config_schema_map returns the dict it creates. The base
// catalog class must exist already, since it is subscripted below to form the base.
void init_lm_invoker_catalog(nb::module_& m) {
  namespace ty = rt::py::typing;
  init_resolution();
  {
    rt::py::ClassBuilder prefix("KeywordPrefix", kModule);
    prefix.doc("The value prefixes of catalog cells.");
    // The prefixes are passed with an explicit size, so their data need not end in a null
    // character.
    prefix.attr("ENV", nb::str(kEnvPrefix.data(), kEnvPrefix.size()));
    prefix.attr("RAW", nb::str(kRawPrefix.data(), kRawPrefix.size()));
    prefix.attr("OBJECT", nb::str(kObjectPrefix.data(), kObjectPrefix.size()));
    m.attr("KeywordPrefix") = prefix.build();
  }
  m.attr("MODEL_ID_ENV_VAR_REGEX_PATTERN") = kModelIdEnvVarPattern;
  // This is the same dict that load_config consults, so changing it in place from Python changes
  // which config sections become typed objects.
  m.attr("CONFIG_SCHEMA_MAP") = config_schema_map();
  g_required = name_set({"name", "model_id", "credentials", "config"});
  g_optional = name_set(
      {"system_template", "user_template", "prompt_builder_kwargs", "prompt_builder_name"});
  // The module attributes and the globals refer to the same sets, so a change made in place from
  // Python also changes what init_component accepts.
  m.attr("LM_INVOKER_REQUIRED_COLUMNS") = *g_required;
  m.attr("LM_INVOKER_OPTIONAL_COLUMNS") = *g_optional;

  nb::object invoker_type = rt::py::lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  nb::object str = ty::builtin("str");
  rt::records::RecordBuilder b("LMInvokerCatalog", kModule);
  b.doc("Loads named LM invokers from a table, each built by `build_lm_invoker` from a model "
        "id, credentials and configuration, optionally with an inline prompt or the name of a "
        "prompt builder that `apply_prompt_selection` attaches.");
  nb::object base = base_catalog()[invoker_type];
  b.base(base);
  // The factory gives each catalog its own empty dict when no names are passed, so
  // select_prompt_name can call `get` on it without a None check. The field is also kept out of
  // the repr and of exported data.
  nb::kwargs hidden;
  hidden["default_factory"] = ty::builtin("dict");
  hidden["exclude"] = true;
  hidden["repr"] = false;
  b.field_info("prompt_builder_names", ty::dict_of(str, str), rt::records::field_info(hidden));
  // `.none()` lets None through the binding, so the function's own handling decides what it means.
  b.classmethod("_build_catalog", &build_catalog, nb::arg("cls"), nb::arg("data_list").none(),
                nb::arg("objects").none() = nb::none());
  b.staticmethod("_init_component", &init_component, nb::arg("data").none(),
                 nb::arg("objects").none() = nb::none());
  b.method("apply_prompt_selection", &apply_prompt_selection, nb::arg("self"),
           nb::arg("prompt_builder_catalog").none(), nb::arg("prompt_selection").none() = nb::none(),
           "Attaches named prompt builders of `prompt_builder_catalog` to every invoker that has "
           "none yet: the record's own prompt builder name, else the selection's entry for the "
           "invoker's model id, else for its provider, else the selection's default. Returns "
           "this catalog.");
  // init_component calls these loaders directly in C++. Overriding the static methods from here to
  // `_validate_env_vars` in a Python subclass therefore does not change how records load, unlike
  // the prompt helpers called through `self`.
  b.staticmethod("_load_model_id", &load_model_id, nb::arg("data").none());
  b.staticmethod("_load_credentials", &load_credentials, nb::arg("data").none());
  b.staticmethod("_resolve_credentials_dict", &resolve_credentials_dict,
                 nb::arg("credentials").none());
  b.staticmethod("_resolve_credential_value", &resolve_credential_value,
                 nb::arg("raw_value").none());
  b.staticmethod("_load_config", &load_config, nb::arg("data").none(),
                 nb::arg("objects").none() = nb::none());
  b.staticmethod("_resolve_object_references", &resolve_object_references,
                 nb::arg("value").none(), nb::arg("objects").none());
  b.staticmethod("_resolve_object_references_recursive", &resolve_object_references_recursive,
                 nb::arg("value").none(), nb::arg("objects").none(),
                 nb::arg("missing_keys").none());
  b.staticmethod("_validate_env_vars", &validate_env_vars, nb::arg("env_var_keys").none());
  b.staticmethod("_resolve_prompt_selection", &resolve_prompt_selection,
                 nb::arg("prompt_selection").none());
  b.method("_validate_prompt_names", &validate_prompt_names, nb::arg("self"),
           nb::arg("catalog").none(), nb::arg("selection").none());
  b.method("_select_prompt_name", &select_prompt_name, nb::arg("self"),
           nb::arg("invoker_name").none(), nb::arg("invoker").none(),
           nb::arg("prompt_selection").none());
  // The bound functions take plain handles, which say nothing about the expected Python types.
  // These texts supply them and must be kept in step with the C++ code by hand.
  rt::py::method_types(b, "apply_prompt_selection",
                       {{"prompt_builder_catalog", "PromptBuilderCatalog"},
                        {"prompt_selection", "PromptSelectionConfig | Mapping[str, Any] | None"},
                        {"return", "Self"}});
  rt::py::method_types(b, "_build_catalog",
                       {{"data_list", "Sequence[Mapping[str, Any]]"},
                        {"objects", "Mapping[str, Any] | None"},
                        {"return", "Self"}});
  rt::py::method_types(b, "_resolve_prompt_selection",
                       {{"prompt_selection", "PromptSelectionConfig | Mapping[str, Any] | None"},
                        {"return", "PromptSelectionConfig"}});
  rt::py::method_types(b, "_init_component",
                       {{"data", "Mapping[str, Any]"},
                        {"objects", "Mapping[str, Any] | None"},
                        {"return", "tuple[str, BaseLMInvoker]"}});
  constexpr const char* kRecord = "Mapping[str, Any]";
  constexpr const char* kObjects = "Mapping[str, Any] | None";
  rt::py::method_types(b, "_load_model_id", {{"data", kRecord}, {"return", "str"}});
  rt::py::method_types(b, "_load_credentials",
                       {{"data", kRecord}, {"return", "dict[str, str] | str | None"}});
  rt::py::method_types(b, "_resolve_credentials_dict",
                       {{"credentials", "Mapping[str, str]"}, {"return", "dict[str, str]"}});
  rt::py::method_types(b, "_resolve_credential_value", {{"raw_value", "str"}, {"return", "str"}});
  rt::py::method_types(b, "_load_config",
                       {{"data", kRecord}, {"objects", kObjects}, {"return", "Mapping[str, Any]"}});
  rt::py::method_types(b, "_resolve_object_references", {{"objects", kObjects}});
  rt::py::method_types(b, "_resolve_object_references_recursive",
                       {{"objects", kObjects}, {"missing_keys", "list[str]"}});
  rt::py::method_types(b, "_validate_env_vars",
                       {{"env_var_keys", "Collection[str]"}, {"return", "None"}});
  m.attr("LMInvokerCatalog") = b.build();
  rt::py::set_all(m, {"LMInvokerCatalog"});
}

}  // namespace inference::catalog
