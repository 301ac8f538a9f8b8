// ravu_inference.prompt_builder.format_strategy.jinja_format_strategy: templates in
// Jinja syntax, rendered only in the engine's sandboxed environment.
//
// Jinja2 is imported when a strategy is first built (or the safe globals are first read),
// never when the package loads.
#include <algorithm>
#include <string>
#include <vector>

#include "inference/prompt_builder/format_strategy/bounded_sandbox.h"
#include "inference/prompt_builder/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::prompt_builder::format_strategy {
namespace {

constexpr const char* kModule =
    "ravu_inference.prompt_builder.format_strategy.jinja_format_strategy";

// sanitize_environment() removes these by name. Only environments made through
// create_custom_environment() pass there.
constexpr const char* kBlacklistedFilters[] = {"attr", "escape", "forceescape",
                                               "safe", "tojson", "xmlattr"};
// Searched as regular expressions anywhere in the template text, in this order and ignoring case.
constexpr const char* kDangerousPatterns[] = {
    R"(__[a-zA-Z_]+__)", R"(import\s+)",   R"(from\s+.*\s+import)", R"(eval\s*\()",
    R"(exec\s*\()",      R"(open\s*\()",   R"(compile\s*\()",       R"(getattr\s*\()",
    R"(setattr\s*\()",   R"(delattr\s*\()"};
// This table and the next form the allow-list for custom environments, and the table a name is in
// also decides the type its value must have.
constexpr const char* kBoolParams[] = {"autoescape",    "enable_async", "keep_trailing_newline",
                                       "lstrip_blocks", "optimized",    "trim_blocks"};
constexpr const char* kStrParams[] = {
    "block_end_string",     "block_start_string",  "comment_end_string",
    "comment_start_string", "line_comment_prefix", "line_statement_prefix",
    "newline_sequence",     "variable_end_string", "variable_start_string"};

// These objects are filled in by init_jinja_format_strategy() and must not be read before it has
// run.
rt::py::Immortal module_object;
rt::py::Immortal strategy_class;
rt::py::Immortal blacklisted_filters;  // list
rt::py::Immortal bool_params;          // set
rt::py::Immortal str_params;           // set
rt::py::Immortal env_params;           // set
rt::py::Immortal restricted, jinja_default;

// This is the engine's class, not the bounded one. bounded_sandbox() derives from it, so instances
// of either pass the test in init().
nb::handle sandboxed_environment() {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("jinja2.sandbox.SandboxedEnvironment"); }};
  return *cls;
}

// The nine functions a sanitised environment offers. `range` is the sandbox's bounded
// one, so a template cannot build a range large enough to exhaust memory.
nb::handle safe_globals() {
  static constinit rt::py::Once globals{[] {
    nb::object builtins = rt::py::import("builtins");
    nb::dict table;
    table["range"] = rt::py::lookup("jinja2.sandbox.safe_range");
    for (const char* name : {"len", "enumerate", "zip", "max", "min", "sum", "abs", "round"})
      table[name] = builtins.attr(name);
    // Storing the table on the module means that later reads find the attribute directly and no
    // longer reach module_getattr(), which Python calls only for missing names.
    module_object.get().attr("JINJA_DEFAULT_SAFE_GLOBALS") = table;
    return table;
  }};
  return *globals;
}

// Module attributes that need the engine are made when first read.
nb::object module_getattr(nb::str name) {
  // Reading this one name imports the engine; any other name gets the usual AttributeError of a
  // module.
  if (nb::cast<std::string_view>(name) == "JINJA_DEFAULT_SAFE_GLOBALS")
    return nb::borrow(safe_globals());
  PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule, name.ptr());
  throw nb::python_error();
}

const std::vector<rt::py::Immortal>& compiled_patterns() {
  // Compiled on the first check and kept in the order of kDangerousPatterns, because
  // check_dangerous_pattern() uses one index for both.
  static constinit rt::py::OnceValue<std::vector<rt::py::Immortal>> compiled{[] {
    nb::object re = rt::py::import("re");
    std::vector<rt::py::Immortal> out;
    for (const char* pattern : kDangerousPatterns)
      out.emplace_back(re.attr("compile")(pattern, re.attr("IGNORECASE")));
    return out;
  }};
  return *compiled;
}

bool contains(nb::handle container, nb::handle item) {
  int found = PySequence_Contains(container.ptr(), item.ptr());
  // A negative result means that hashing or comparing raised in Python, so the pending error is
  // thrown on.
  if (found < 0) throw nb::python_error();
  return found != 0;
}

bool equals(nb::handle a, nb::handle b) {
  int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  return same != 0;
}

// Takes its own copy to sort. The names come from unordered sets or the caller's order, and
// sorting gives messages a stable wording.
std::string sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

nb::object sanitize_environment(nb::handle, nb::object env) {
  nb::dict filters;
  // Builds a new table from the filters that are not blacklisted. The kept entries are the same
  // objects, so the size-checking wrappers that the bounded sandbox installed stay in place.
  for (auto [name, filter] : nb::borrow<nb::dict>(env.attr("filters").attr("copy")()))
    if (!contains(*blacklisted_filters, name)) filters[name] = filter;
  env.attr("filters") = filters;
  // Each environment gets its own table, so a change through one reaches no other.
  env.attr("globals") = safe_globals().attr("copy")();
  return env;
}

// Checks names first, then types, then builds the environment and sanitises it. Nothing is created
// unless the parameters have passed.
nb::object create_custom_environment(nb::handle cls, nb::object params) {
  nb::object items = params.attr("items")();
  nb::dict valid;
  std::vector<std::string> unsupported;
  for (nb::handle entry : items) {
    nb::object name = entry[0], value = entry[1];
    if (contains(*env_params, name))
      valid[name] = value;
    else
      unsupported.push_back(rt::py::str(name));
  }
  if (!unsupported.empty()) {
    std::vector<std::string> supported;
    for (nb::handle name : *env_params) supported.push_back(rt::py::str(name));
    rt::py::raise_value_error(
        "Unsupported Jinja environment parameters: " + sorted_names(std::move(unsupported)) +
        ". Supported parameters: " + sorted_names(std::move(supported)));
  }
  // Types are matched strictly: only True and False count as booleans, so 1 is refused, and None
  // is refused for a string parameter.
  for (auto [name, value] : valid) {
    if (contains(*bool_params, name) && !PyBool_Check(value.ptr()))
      rt::py::raise_value_error("Parameter '" + rt::py::str(name) + "' must be a boolean, got " +
                                class_name_of(value));
    if (contains(*str_params, name) && !PyUnicode_Check(value.ptr()))
      rt::py::raise_value_error("Parameter '" + rt::py::str(name) + "' must be a string, got " +
                                class_name_of(value));
  }
  // Rendering is synchronous; an asynchronous environment cannot render inside the
  // caller's running event loop.
  if (PyObject* async = PyDict_GetItemString(valid.ptr(), "enable_async"); async == Py_True)
    rt::py::raise_value_error(
        "Parameter 'enable_async' must be False: templates are rendered synchronously.");
  nb::object env;
  try {
    // The constructor takes the parameters as keywords only, so the positional tuple stays empty.
    nb::tuple none;
    PyObject* made = PyObject_Call(bounded_sandbox().ptr(), none.ptr(), valid.ptr());
    if (!made) throw nb::python_error();
    env = nb::steal(made);
  } catch (nb::python_error& e) {
    // The engine can still reject parameters of the right type, for example equal start strings
    // for blocks and variables. The caller then sees a ValueError that shows the parameters and
    // keeps the cause.
    raise_value_error_from(
        e, "Failed to create Jinja environment with params " + rt::py::repr(valid) + ": ");
  }
  // Called through `cls`, so a subclass can replace the sanitising step.
  return cls.attr("_sanitize_environment")(env);
}

// Only the variable marks change, so a template writes `{name}`; blocks and comments keep the
// engine's marks. It goes through create_custom_environment() and so gets the same checks and
// sanitising.
nb::object create_default_environment(nb::handle cls) {
  nb::dict params;
  params["variable_start_string"] = "{";
  params["variable_end_string"] = "}";
  params["autoescape"] = false;
  params["enable_async"] = false;
  return cls.attr("create_custom_environment")(params);
}

void init(nb::handle self, nb::object environment, nb::object key_defaults) {
  // super() needs this exact class. With the type of `self`, a subclass instance would find this
  // same constructor again and recurse.
  nb::handle cls = *strategy_class;
  static constinit rt::py::Once mapping{[] { return rt::py::lookup("collections.abc.Mapping"); }};
  nb::object env;
  // The cases are tried in order. A ready environment is kept as the object it is, with the
  // filters and globals it already has.
  if (nb::isinstance(environment, sandboxed_environment()))
    env = environment;
  else if (equals(environment, *restricted))
    env = cls.attr("create_default_environment")();
  else if (equals(environment, *jinja_default))
    env = bounded_sandbox()();
  else if (nb::isinstance(environment, *mapping))
    env = cls.attr("create_custom_environment")(environment);
  else
    rt::py::raise_value_error("Invalid Jinja environment: " + rt::py::str(environment));
  nb::setattr(self, "jinja_env", env);
  rt::py::super(cls, self).attr("__init__")(nb::arg("key_defaults") = key_defaults);
}

void check_dangerous_pattern(nb::handle, nb::object template_) {
  const auto& compiled = compiled_patterns();
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    // One match anywhere is enough, so "EVAL (x)" is caught by `eval\s*\(`. The message quotes the
    // pattern, not the template.
    if (compiled[i].attr("search")(template_).is_none()) continue;
    rt::py::raise_value_error("Template contains dangerous pattern: " +
                              rt::py::quoted(kDangerousPatterns[i]));
  }
}

nb::object render_template(nb::handle self, nb::object template_, nb::object variables_map) {
  // Runs outside the try block, so its ValueError reaches the caller with its own message and
  // without the formatting prefix.
  self.attr("_check_dangerous_pattern")(template_);
  nb::object env = self.attr("jinja_env");
  try {
    // Compiling and rendering share the try block, so a syntax error, a failing expression and a
    // bound reached during the render all become a ValueError with the original as its cause.
    return env.attr("from_string")(template_).attr("render")(variables_map);
  } catch (nb::python_error& e) {
    raise_value_error_from(
        e, class_name_of(self) + " " + rt::py::str(env) + ": Failed to format Jinja template: ");
  }
}

nb::object extract_keys(nb::handle self, nb::object template_) {
  // None and an empty template use no variables, so they return without touching the engine.
  if (template_.is_none() || !truthy(template_)) return nb::set();
  static constinit rt::py::Once undeclared{
      [] { return rt::py::lookup("jinja2.meta.find_undeclared_variables"); }};
  try {
    // The template is parsed with the strategy's own environment, because its marks decide what
    // counts as a variable: with the restricted one "Hi {name}" gives {"name"}.
    return undeclared(self.attr("jinja_env").attr("parse")(template_));
  } catch (nb::python_error& e) {
    raise_value_error_from(e,
                           class_name_of(self) + ": Failed to extract keys from Jinja template: ");
  }
}

// The array length N is deduced from the table, so a longer or shorter table needs no other
// change.
template <std::size_t N>
nb::list text_list(const char* const (&items)[N]) {
  nb::list out;
  for (const char* item : items) out.append(item);
  return out;
}

}  // namespace

void init_jinja_format_strategy() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines the prompt formatting strategy of sandboxed Jinja templates.");
  // safe_globals() writes to this module later, so it has to be kept before Python can ask for the
  // attribute.
  module_object = m;
  nb::object enums = rt::py::import("ravu_inference.schema.enums");
  restricted = enums.attr("JinjaEnvType").attr("RESTRICTED");
  jinja_default = enums.attr("JinjaEnvType").attr("JINJA_DEFAULT");

  blacklisted_filters = text_list(kBlacklistedFilters);
  bool_params = nb::set(text_list(kBoolParams));
  str_params = nb::set(text_list(kStrParams));
  nb::set all(text_list(kBoolParams));
  for (const char* name : kStrParams) all.add(name);
  env_params = all;
  // Python sees the very list that sanitize_environment() reads, so a change made to it there
  // affects environments built afterwards. The three parameter sets below are shared in the same
  // way.
  m.attr("JINJA_DEFAULT_BLACKLISTED_FILTERS") = *blacklisted_filters;
  m.def("__getattr__", &module_getattr, nb::arg("name").none());
  // This list is a copy for readers; the check itself works from the C++ table, so changing the
  // list does not alter it.
  m.attr("JINJA_DANGEROUS_PATTERNS") = text_list(kDangerousPatterns);
  m.attr("PROMPT_BUILDER_VARIABLE_START_STRING") = "{";
  m.attr("PROMPT_BUILDER_VARIABLE_END_STRING") = "}";
  m.attr("ALLOWED_JINJA_BOOL_PARAMS") = *bool_params;
  m.attr("ALLOWED_JINJA_STR_PARAMS") = *str_params;
  m.attr("ALLOWED_JINJA_ENV_PARAMS") = *env_params;
  rt::py::module_types(m, {{"JINJA_DEFAULT_BLACKLISTED_FILTERS", "list[str]"},
                           {"JINJA_DANGEROUS_PATTERNS", "list[str]"},
                           {"ALLOWED_JINJA_BOOL_PARAMS", "set[str]"},
                           {"ALLOWED_JINJA_STR_PARAMS", "set[str]"},
                           {"ALLOWED_JINJA_ENV_PARAMS", "set[str]"}});

  // The lookup needs init_format_strategy() to have run, which the package's init ensures by its
  // order.
  nb::object base = rt::py::lookup(
      "ravu_inference.prompt_builder.format_strategy.format_strategy.BasePromptFormattingStrategy");
  m.attr("BasePromptFormattingStrategy") = base;
  rt::py::ClassBuilder b("JinjaFormatStrategy", kModule);
  b.doc(
      "Renders Jinja templates in a sandboxed environment. The restricted default prints "
      "`{name}` with single braces, lacks six escaping and attribute filters, offers nine "
      "safe globals, and every template is checked for dangerous patterns first.");
  b.base(base);
  // The default is taken from `restricted` at this point, so the enum has to be loaded earlier in
  // this function.
  b.method("__init__", &init, nb::arg("self"), nb::arg("environment").none() = *restricted,
           nb::arg("key_defaults").none() = nb::none());
  b.classmethod("create_custom_environment", &create_custom_environment, nb::arg("cls"),
                nb::arg("env_params").none(),
                "A new sanitised sandboxed environment from allow-listed parameters.");
  b.classmethod("create_default_environment", &create_default_environment, nb::arg("cls"),
                "The restricted environment: single-brace expressions, no autoescape.");
  b.classmethod("_sanitize_environment", &sanitize_environment, nb::arg("cls"),
                nb::arg("env").none(),
                "Drops the blacklisted filters and installs the safe globals, in place.");
  b.method("_render_template", &render_template, nb::arg("self"), nb::arg("template").none(),
           nb::arg("variables_map").none(),
           "Checks and renders the template; fails with `ValueError`.");
  b.method("extract_keys", &extract_keys, nb::arg("self"), nb::arg("template").none() = nb::none(),
           "The undeclared variables of the template.");
  b.method("_check_dangerous_pattern", &check_dangerous_pattern, nb::arg("self"),
           nb::arg("template").none(), "Raises `ValueError` on the first dangerous pattern found.");
  rt::py::method_types(b, "_render_template",
                          {{"template", "str"}, {"variables_map", "Mapping[str, Any]"},
                           {"return", "str"}});
  rt::py::method_types(b, "extract_keys", {{"template", "str | None"}, {"return", "set[str]"}});
  rt::py::method_types(b, "__init__", {{"key_defaults", "Mapping[str, Any] | None"}});
  rt::py::method_types(b, "create_custom_environment",
                          {{"env_params", "Mapping[str, Any]"}});
  rt::py::method_types(b, "_check_dangerous_pattern", {{"template", "str"}});
  // init() reads this variable on each construction, so it has to be set before the class is
  // published on the module.
  strategy_class = b.build();
  m.attr("JinjaFormatStrategy") = *strategy_class;
}

}  // namespace inference::prompt_builder::format_strategy
