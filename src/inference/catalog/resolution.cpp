/*
 * Turns the raw cells of a catalog record into usable values: model ids with variables filled in,
 * credentials read from the environment or taken literally, and configurations with object
 * references replaced and known sections built as typed objects. init_resolution must run before
 * the rest, because it sets the shared logger and schema map. The environment is looked up afresh
 * on each load. Model ids and object references are scanned in full before an error is raised, so
 * one message lists all that is missing.
 */
#include "inference/catalog/resolution.h"

#include <string>
#include <utility>
#include <vector>

#include "inference/catalog/modules.h"
#include "inference/client_management/support.h"
#include "inference/companion.h"

namespace inference::catalog {
namespace {

constexpr const char* kMissingPrefix =
    "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is "
    "required.";
// Shown instead of an unprefixed credential that does not look like a variable name:
// it may be a pasted secret.
constexpr const char* kUnnamedValue = "<value without prefix>";

using client_management::truthy;

rt::py::Logger g_logger;
rt::py::Immortal g_schema_map;

// os.environ as it is now: tests and applications may change it between loads.
nb::object environment() { return rt::py::import("os").attr("environ"); }

// The keys of a caller's mapping; its own error when `keys()` fails.
nb::object mapping_keys(nb::handle mapping) {
  // PyMapping_Keys returns a list of its own, so callers can loop over it without holding a live
  // view of the mapping.
  nb::object keys = nb::steal(PyMapping_Keys(mapping.ptr()));
  if (!keys.is_valid()) throw nb::python_error();
  return keys;
}

bool contains(nb::handle container, nb::handle key) {
  // A result of -1 means the lookup itself raised, for example on an unhashable key; it must not
  // be read as "absent".
  int found = PySequence_Contains(container.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// Each of `names` (a variable, and the text that names it in the error) that the
// environment lacks, all in one error.
void require_variables(const std::vector<std::pair<nb::object, std::string>>& names) {
  nb::object environ = environment();
  std::string missing;
  bool any = false;
  for (const auto& [name, shown] : names) {
    // Only presence counts: a variable set to the empty string passes.
    if (contains(environ, name)) continue;
    if (any) missing += ", ";
    missing += shown;
    any = true;
  }
  if (any) rt::py::raise_value_error("Missing environment variable(s): " + missing);
}

// Accepts capitals, digits, underscore and colon only. "MY_KEY" passes and may be shown in an
// error, while "abc-123" fails on its first letter and is masked by the caller.
bool looks_like_variable(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':')) return false;
  return true;
}

// Callers must have matched a prefix first. The fixed 4 ties all three prefixes to a length of
// four characters: "env:KEY" gives "KEY", and "env:" gives an empty string.
nb::object rest_after_prefix(nb::handle text) {
  return nb::steal(PyUnicode_Substring(text.ptr(), 4, PY_SSIZE_T_MAX));
}

// Accepts a value of any type and answers false for non-text. The match looks only at characters 0
// to 4, so a longer prefix would never match; -1 asks for a match at the start, not the end.
bool has_prefix(nb::handle text, std::string_view prefix) {
  return PyUnicode_Check(text.ptr()) &&
         PyUnicode_Tailmatch(text.ptr(), nb::str(prefix.data(), prefix.size()).ptr(), 0, 4, -1) == 1;
}

// None acts as an empty registry, so each reference in the value is then reported as missing.
nb::object registry_of(nb::handle objects) {
  if (objects.is_none()) return nb::dict();
  if (!rt::py::is_mapping(objects))
    rt::py::raise_type_error(std::string("`objects` must be a mapping of names to objects, not ") +
                             Py_TYPE(objects.ptr())->tp_name + ".");
  return nb::borrow(objects);
}

}  // namespace

// The map's keys are the config sections that load_config turns into objects; a section not listed
// here stays a plain value.
void init_resolution() {
  g_logger = companion_logger("LMInvokerCatalog");
  nb::dict map;
  map["client_config"] = rt::py::lookup("ravu_inference.schema.ClientConfig");
  map["content_policy"] = rt::py::lookup("ravu_inference.schema.ContentPolicy");
  map["retry_config"] = rt::py::lookup("ravu_core.retry.RetryConfig");
  map["thinking"] = rt::py::lookup("ravu_inference.schema.ThinkingConfig");
  g_schema_map = map;
}

// Returns the shared dict itself, not a copy.
nb::dict config_schema_map() { return nb::borrow<nb::dict>(*g_schema_map); }

nb::object load_model_id(nb::handle data) {
  static constinit rt::py::Once pattern{
      [] { return rt::py::lookup("re.compile")(kModelIdEnvVarPattern); }};
  nb::object text = extract_string_data(data, nb::str("model_id"));
  // A non-empty cell that is not text comes back as it stands, so a numeric model id is returned
  // unchanged.
  if (!PyUnicode_Check(text.ptr())) return text;
  // Every placeholder is checked before any is filled, so one error names them all.
  std::vector<std::pair<nb::object, std::string>> names;
  // The set drops repeats while the vector keeps the order of first appearance, so the error names
  // each variable once, in the order of the text.
  nb::set seen;
  for (nb::handle match : pattern.attr("finditer")(text)) {
    nb::object name = match.attr("group")(1);
    if (seen.contains(name)) continue;
    seen.add(name);
    names.emplace_back(name, rt::py::display(name));
  }
  if (names.empty()) return text;
  require_variables(names);
  nb::object environ = environment();
  nb::dict values;
  for (const auto& entry : names) values[entry.first] = environ[entry.first];
  // One pass: a value that itself holds "${...}" is not filled again.
  nb::object fill = nb::cpp_function(
      [values](nb::handle match) -> nb::object { return values[match.attr("group")(1)]; });
  // Replacing through a function inserts each value literally; in a replacement string, `re` would
  // interpret backslashes. With HOST set to "srv", "${HOST}/m" becomes "srv/m".
  return pattern.attr("sub")(fill, text);
}

// Returns a dict for a mapping or JSON object, None for an empty cell, and a single value for text
// that is not JSON. A bare "123" is valid JSON and raises ValueError as a number, whereas
// "raw:123" fails to parse and yields the text "123".
nb::object load_credentials(nb::handle data) {
  nb::str key("credentials");
  nb::object raw = record_cell(data, key);
  if (rt::py::is_mapping(raw)) return resolve_credentials_dict(raw);
  nb::object text = extract_string_data(data, key);
  if (!PyUnicode_Check(text.ptr()))
    rt::py::raise_value_error("Invalid credentials format: " + json_kind(text));
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::none();
  static constinit rt::py::Once loads{[] { return rt::py::lookup("json.loads"); }};
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  // Stays invalid when parsing fails. That keeps it apart from the JSON text "null", which parses
  // to a valid None and is refused below.
  nb::object parsed;
  try {
    parsed = loads(text);
  } catch (nb::python_error& e) {
    // Only a JSON syntax error means "treat it as plain text"; other errors are passed on.
    if (!e.matches(decode_error.get())) throw;
  }
  if (!parsed.is_valid()) return resolve_credential_value(text);
  if (PyDict_Check(parsed.ptr())) return resolve_credentials_dict(parsed);
  rt::py::raise_value_error("Invalid credentials format: " + json_kind(parsed));
}

// Builds a new dict and leaves the input unchanged. Values are resolved one at a time, so the
// first missing variable stops the loop.
nb::dict resolve_credentials_dict(nb::handle credentials) {
  if (!rt::py::is_mapping(credentials))
    rt::py::raise_type_error(std::string("credentials must be a mapping, not ") +
                             Py_TYPE(credentials.ptr())->tp_name + ".");
  nb::dict resolved;
  for (nb::handle key : mapping_keys(credentials)) {
    nb::object value = credentials[key];
    // The message gives the key and the kind of the value but not the value itself, which may be a
    // secret.
    if (!PyUnicode_Check(value.ptr()))
      rt::py::raise_value_error("Credentials value " + rt::py::repr(key) + " must be text, got " +
                                json_kind(value) + ".");
    resolved[key] = resolve_credential_value(value);
  }
  return resolved;
}

// The raw prefix is tested first and stripped once, so "raw:env:X" yields the text "env:X" without
// a lookup.
nb::object resolve_credential_value(nb::handle raw_value) {
  std::string text = rt::py::text_argument(raw_value, "raw_value");
  if (has_prefix(raw_value, kRawPrefix)) return rest_after_prefix(raw_value);
  nb::object name;
  std::string shown;
  if (has_prefix(raw_value, kEnvPrefix)) {
    name = rest_after_prefix(raw_value);
    shown = text.substr(kEnvPrefix.size());
  } else {
    // Text without a prefix is still tried as a variable name, never returned as the credential:
    // "MY_KEY" gives the value of that variable, or an error if it is not set.
    g_logger.warning(kMissingPrefix);
    name = nb::borrow(raw_value);
    shown = looks_like_variable(text) ? text : kUnnamedValue;
  }
  require_variables({{name, shown}});
  return environment()[name];
}

// References are replaced before sections are built, so a typed section receives the caller's real
// objects as its fields.
nb::object load_config(nb::handle data, nb::handle objects) {
  nb::object config = mapping_cell(data, "config");
  nb::handle registry = objects;
  nb::dict empty;
  // A falsy `objects` such as an empty list counts as none given; a non-empty value that is not a
  // mapping raises TypeError in registry_of.
  if (objects.is_none() || !truthy(objects)) registry = empty;
  // The walk returns a new dict for a mapping, so the assignments below do not alter the record's
  // cell.
  nb::object resolved = resolve_object_references(config, registry);
  nb::dict sections = config_schema_map();
  // Loops over a list of the items because entries of `resolved` are replaced on the way.
  for (nb::handle item : nb::list(resolved.attr("items")())) {
    nb::tuple entry = nb::borrow<nb::tuple>(item);
    nb::object key = entry[0], value = entry[1];
    // Unknown keys stay as they are, and so does a section whose value is not a mapping, such as a
    // ready-made object put in by a reference.
    if (!PyUnicode_Check(key.ptr()) || !sections.contains(key) || !rt::py::is_mapping(value))
      continue;
    nb::dict fields;
    // A reference can put a mapping that is not a dict here, and PyObject_Call accepts only a dict
    // for keywords. A "retry_config" of {"x": 1} becomes RetryConfig(x=1).
    if (PyDict_Merge(fields.ptr(), value.ptr(), 1) < 0) throw nb::python_error();
    nb::object record_type = sections[key];
    PyObject* record = PyObject_Call(record_type.ptr(), nb::tuple().ptr(), fields.ptr());
    if (!record) throw nb::python_error();
    resolved[key] = nb::steal(record);
  }
  return resolved;
}

// Passes one list through the whole walk to collect the missing keys, and returns the result only
// if that list stays empty.
nb::object resolve_object_references(nb::handle value, nb::handle objects) {
  nb::object registry = registry_of(objects);
  nb::list missing;
  nb::object walked = resolve_object_references_recursive(value, registry, missing);
  if (nb::len(missing) == 0) return walked;
  std::string keys;
  for (nb::handle key : missing) {
    if (!keys.empty()) keys += ", ";
    keys += rt::py::display(key);
  }
  rt::py::raise_value_error("Missing object reference(s): " + keys);
}

// Enters mappings and lists and rebuilds them; other values, tuples included, are returned as they
// are. Mapping keys are not resolved, and an object taken from the registry is not searched for
// further references.
nb::object resolve_object_references_recursive(nb::handle value, nb::handle objects,
                                               nb::handle missing_keys) {
  if (!PyList_Check(missing_keys.ptr())) rt::py::raise_type_error("missing_keys must be a list.");
  if (has_prefix(value, kObjectPrefix)) {
    nb::object key = rest_after_prefix(value);
    bool named = PyUnicode_GET_LENGTH(key.ptr()) > 0;
    if (named && contains(objects, key)) return objects[key];
    // A prefix with no name after it is always missing, even if the registry has an empty key, and
    // gets a visible label in the error.
    nb::object shown = named ? key : nb::str("<empty>");
    if (PyList_Append(missing_keys.ptr(), shown.ptr()) < 0) throw nb::python_error();
    // Returning the unresolved text lets the walk go on and find the remaining missing keys.
    return nb::borrow(value);
  }
  bool mapping = rt::py::is_mapping(value);
  if (!mapping && !PyList_Check(value.ptr())) return nb::borrow(value);
  // A value that holds itself would recurse without end.
  if (Py_EnterRecursiveCall(" while resolving object references")) throw nb::python_error();
  // Declared only after the enter call succeeded, because a failed one must not be paired with a
  // leave. The destructor keeps the depth count balanced on returns and exceptions alike.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  if (mapping) {
    nb::dict walked;
    for (nb::handle key : mapping_keys(value)) {
      nb::object item = value[key];
      walked[key] = resolve_object_references_recursive(item, objects, missing_keys);
    }
    return walked;
  }
  nb::list walked;
  for (nb::handle item : nb::list(nb::borrow(value)))
    walked.append(resolve_object_references_recursive(item, objects, missing_keys));
  return walked;
}

// Takes the names without prefixes, as they stand in the environment. An empty collection passes.
void validate_env_vars(nb::handle env_var_keys) {
  std::vector<std::pair<nb::object, std::string>> names;
  for (nb::handle name : env_var_keys) names.emplace_back(nb::borrow(name), rt::py::display(name));
  require_variables(names);
}

}  // namespace inference::catalog
