// BaseLMInvoker: construction, identity, namespaces, setters and the builders they use.
#include <string>
#include <vector>

#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/shared_params.h"
#include "rt/py/annotate.h"
#include "rt/py/function.h"

namespace inference::lm_invoker {
namespace {

using rt::py::Immortal;

// Builds the base invoker's state and lets callers change its tools and response schema later. The
// constructor checks the schema, stores the settings, converts the transformers, sorts the tools
// and lastly builds the provider configuration, calling most steps through `self` so that a
// subclass can replace them. The setters run the same build steps again over a snapshot, which is
// put back when a step raises. Operation namespaces are attached as cached properties that are
// resolved on first access.
nb::handle type_of(nb::handle self) { return reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())); }

nb::object deepcopy(nb::handle value) {
  static constinit rt::py::Once fn{[] { return rt::py::lookup("copy.deepcopy"); }};
  return fn(value);
}

// An optional collaborator that may not be part of this build.
nb::object optional_lookup(std::string_view dotted) {
  try {
    return rt::py::lookup(dotted);
  } catch (nb::python_error& e) {
    // Only a missing module or attribute counts as absent; another error raised during the import
    // still reaches the caller. Absence is returned as an invalid object, not None, so callers
    // must test is_valid().
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return nb::object();
  }
}

// --- identity and logger ---------------------------------------------------------

// A cached property that builds the operation namespace `dotted` for the invoker; the
// class is looked up on first use, so the namespaces load only when asked for.

// --- builders --------------------------------------------------------------------

nb::object normalize_thinking(nb::handle, nb::object thinking) {
  static constinit rt::py::Once config{
      [] { return rt::py::lookup("ravu_inference.schema.ThinkingConfig"); }};
  // Copied so that later changes to the caller's config do not reach the invoker.
  if (is_instance(thinking, config.get())) return deepcopy(thinking);
  if (is_mapping(thinking)) return deepcopy(config.attr("model_validate")(thinking));
  // True becomes ThinkingConfig(enabled=True). Only real booleans pass, so 1 and None both end in
  // the TypeError below.
  if (PyBool_Check(thinking.ptr())) return config(nb::arg("enabled") = thinking);
  rt::py::raise_type_error(
      "`thinking` must be a boolean, a `ThinkingConfig` or a mapping from strings to values, "
      "got " + rt::py::repr(type_of(thinking)) + ".");
}

nb::object transformer_config(const char* dotted, nb::handle item) {
  return rt::py::lookup(dotted).attr("from_config")(item);
}
constexpr const char* kInputConfig = "ravu_inference.input_transformer.InputTransformerConfig";
constexpr const char* kOutputConfig =
    "ravu_inference.output_transformer.OutputTransformerConfig";

// Moves a transformer given through the deprecated single-transformer parameter of one
// side ("input" or "output") into that side's list.
void adopt_deprecated_transformer(nb::handle self, std::string_view side, const char* config,
                                  nb::object transformer) {
  // None and empty values mean the old parameter was not used, so they give neither a warning nor
  // a conflict.
  if (transformer.is_none() || !truthy(transformer)) return;
  std::string one(side);
  one += "_transformer";
  std::string many = one;
  many += 's';
  // For side "input" the names are "input_transformer" and "input_transformers". The list is read
  // from the invoker, so the constructor must have stored it before this runs.
  nb::object list = self.attr(many.c_str());
  // Using both parameters of one side is refused before the warning is logged or the list is
  // changed.
  if (truthy(list)) {
    std::string message = "The `";
    message += many;
    message += "` parameter cannot be used together with the deprecated `";
    message += one;
    message += "` parameter. Please remove the `";
    message += one;
    message += "` parameter.";
    rt::py::raise_value_error(message);
  }
  std::string warning = "The `";
  warning += one;
  warning += "` parameter is deprecated and will be removed in v0.7. Please use the `";
  warning += many;
  warning += "` parameter instead.";
  invoker_logger(self).attr("warning")(warning);
  // Appends in place to the list the invoker holds, so no assignment back is needed.
  list.attr("append")(transformer_config(config, transformer));
}

void handle_deprecated_io_transformers(nb::handle self, nb::object input_transformer,
                                       nb::object output_transformer) {
  // Each side is checked alone: an old input transformer may be combined with the new output list.
  adopt_deprecated_transformer(self, "input", kInputConfig, std::move(input_transformer));
  adopt_deprecated_transformer(self, "output", kOutputConfig, std::move(output_transformer));
}

// Sorts the tools into function tools and native tools; the new state is assigned only
// once every element has passed, so a refused element leaves the invoker as it was.
void build_tools(nb::handle self, nb::object tools) {
  static constinit rt::py::Once native_tool{
      [] { return rt::py::lookup("ravu_inference.schema.NativeTool"); }};
  static constinit rt::py::Once tool{[] { return rt::py::lookup("ravu_core.Tool"); }};
  // Read from the class of `self`, so a subclass sets its own supported types with a class
  // attribute.
  nb::object supported = type_of(self).attr("_supported_native_tools");
  nb::list function_tools, native_tools;
  for (nb::handle element : tools) {
    nb::object item = nb::borrow(element);
    // Text and mappings are taken as descriptions of native tools, so a function tool has to
    // arrive as a Tool object.
    if (PyUnicode_Check(item.ptr()) || is_mapping(item))
      item = native_tool.attr("from_str_or_dict")(item);
    if (is_instance(item, native_tool.get())) {
      nb::object type = item.attr("type");
      // The call gives 1 for found, 0 for absent and -1 for an error. The pending error is checked
      // first, so a failed comparison is not reported as an unsupported type.
      if (PySequence_Contains(supported.ptr(), type.ptr()) != 1) {
        if (PyErr_Occurred()) throw nb::python_error();
        rt::py::raise_value_error("Unsupported native tool type: " +
                                  rt::py::quoted(rt::py::str(type)) + ".");
      }
    }
    (is_instance(item, tool.get()) ? function_tools : native_tools).append(item);
  }
  // With two function tools of the same name the later one wins here, while `tools` keeps both:
  // two tools named "a" give a list of two and a dict of one.
  nb::dict by_name;
  for (nb::handle t : function_tools) by_name[t.attr("name")] = t;
  self.attr("tools") = function_tools;
  self.attr("native_tools") = native_tools;
  self.attr("_tool_dict") = by_name;
}

// A new dict each time, so entries from earlier tools or an earlier schema do not survive a
// rebuild. It also leaves the old dict untouched for a setter that may have to restore it.
void build_config(nb::handle self) { self.attr("_builtin_config") = nb::dict(); }

void validate_response_schema(nb::object schema) {
  // None means no schema, and a record class is accepted without a further check.
  if (schema.is_none() || is_record_class(schema)) return;
  if (!is_mapping(schema))
    rt::py::raise_value_error(
        "The response schema must be a valid JSON schema or a valid record class, got " +
        rt::py::repr(type_of(schema)) + ".");
  // Imported only when a mapping has to be checked; the other schema forms do not need the
  // package.
  nb::object jsonschema = rt::py::import("jsonschema");
  nb::object schema_error = jsonschema.attr("exceptions").attr("SchemaError");
  nb::object failure;
  try {
    // Checks the schema itself against the Draft 2020-12 rules, not data against the schema:
    // {"type": 5} fails because a type must be a name or a list of names.
    jsonschema.attr("Draft202012Validator").attr("check_schema")(schema);
  } catch (nb::python_error& e) {
    // Errors other than SchemaError pass through unchanged. A SchemaError is kept and raised below
    // as the cause of a ValueError.
    if (!e.matches(schema_error)) throw;
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid())
    rt::py::raise_from(PyExc_ValueError,
                       "Invalid response schema: " + rt::py::str(failure.attr("message")),
                       failure);
}

bool has_native_tool(nb::handle self, nb::object tool_type) {
  // Types are compared with Python equality, not identity, and the first match ends the search.
  for (nb::handle t : self.attr("native_tools"))
    if (t.attr("type").equal(tool_type)) return true;
  return false;
}

// --- setters: a failing call leaves the invoker as it was --------------------------

struct Saved {
  // A borrowed reference: the snapshot must not outlive the call that holds the invoker. The names
  // are kept as bare pointers too, so they should be string literals.
  nb::handle self;
  std::vector<const char*> names;
  std::vector<nb::object> values;
  // Keeps references to the old values, not copies. This is enough because the build steps assign
  // new lists and dicts; a step that edited the old ones in place could not be undone.
  Saved(nb::handle s, std::initializer_list<const char*> n) : self(s), names(n) {
    for (const char* name : names) values.push_back(member(self, name));
  }
  void restore() {
    size_t i = 0;
    for (const char* name : names) {
      nb::object& v = values[i++];
      // Only values that were valid when the snapshot was taken are written back.
      if (v.is_valid()) self.attr(name) = v;
    }
  }
};

void set_tools(nb::handle self, nb::object tools) {
  // The first three attributes are written by _build_tools and the last by _build_config. An
  // override that writes further attributes does not get those rolled back, as only the names
  // listed here are saved.
  Saved saved(self, {"tools", "native_tools", "_tool_dict", "_builtin_config"});
  nb::object failure;
  try {
    // None and empty values both become an empty list, so the step always gets something to
    // iterate over.
    self.attr("_build_tools")(tools.is_none() || !truthy(tools) ? nb::object(nb::list()) : tools);
    self.attr("_build_config")();
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) {
    // The old state is back before the error is raised, so a caller that catches it can go on with
    // the previous tools.
    saved.restore();
    raise_instance(failure);
  }
}

void set_response_schema(nb::handle self, nb::object schema) {
  // Runs before the snapshot because it changes nothing yet; a refused schema ends the call here.
  self.attr("_validate_response_schema")(schema);
  Saved saved(self, {"response_schema", "_builtin_config"});
  nb::object failure;
  try {
    self.attr("response_schema") = schema;
    // The configuration may depend on the schema, so it is rebuilt after the new schema is stored.
    // The tools are left as they are.
    self.attr("_build_config")();
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) {
    saved.restore();
    raise_instance(failure);
  }
}

// --- the constructor ---------------------------------------------------------------

using params::Shared;

// The shared parameters in the base's order: `thinking` comes after the transformers.
constexpr auto kInit = params::signature<params::bit(Shared::thinking)>(
    std::to_array({params::required("model_id")}),
    std::to_array({params::after(Shared::output_transformer, params::shared(Shared::thinking))}));

void init(nb::handle self, params::SharedArgs args, nb::object model_id) {
  nb::object response_schema = args[Shared::response_schema];
  nb::object tools = args[Shared::tools];
  // Checked before the first attribute is set, so a bad schema fails before any other setup work.
  self.attr("_validate_response_schema")(response_schema);

  self.attr("client_config") =
      invoker::client_config_of(self, invoker_logger(self), args[Shared::client_config]);

  self.attr("content_policy") = self.attr("_build_content_policy")(args[Shared::content_policy]);
  nb::object defaults = args[Shared::default_hyperparameters];
  // The class-level default is copied, so a change made through one invoker does not spread to
  // others of its class. Defaults given by the caller are stored as they are, without a copy.
  self.attr("default_config") =
      defaults.is_none() ? deepcopy(type_of(self).attr("_default_config")) : defaults;
  self.attr("response_schema") = response_schema;
  self.attr("thinking") = self.attr("_normalize_thinking_config")(args[Shared::thinking]);
  if (!args[Shared::output_analytics].is_none())
    invoker_logger(self).attr("warning")(
        "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM "
        "invocation output metadata is always included.");
  // The attribute is None whatever was passed; the argument only decides whether the warning is
  // logged.
  self.attr("output_analytics") = nb::none();

  nb::object retry = self.attr("_build_retry_config")(args[Shared::retry_config]);
  self.attr("_model_id") = model_id;
  nb::object provider = model_id.attr("provider");
  nb::object translator_type = optional_lookup("ravu_inference.exceptions.InvokerErrorTranslator");
  // The translator is made from the provider and the class name. When its class cannot be found,
  // an invalid object is passed in its place.
  self.attr("retry_config") = invoker::retry_with_translator(
      retry, translator_type.is_valid() ? translator_type(provider, class_name(self)) : nb::object());
  nb::object get_extractor = optional_lookup("ravu_inference.exceptions.get_error_extractor");
  // The lookup by provider gives something callable, which is called at once to get the extractor.
  // Without the lookup function the attribute is None, so it still exists for its readers.
  self.attr("_error_extractor") =
      get_extractor.is_valid() ? nb::object(get_extractor(provider)()) : nb::object(nb::none());
  static constinit rt::py::Once setter{
      [] { return rt::py::lookup("ravu_inference.observability.LMSpanAttributeSetter"); }};
  self.attr("_span_setter") = setter(invoker_logger(self));

  // New lists, filled completely before they are assigned: the caller's lists are never the ones
  // appended to, and an item that cannot be converted raises before either list is stored.
  nb::list inputs, outputs;
  nb::object input_transformers = args[Shared::input_transformers];
  nb::object output_transformers = args[Shared::output_transformers];
  if (!input_transformers.is_none())
    for (nb::handle item : input_transformers) inputs.append(transformer_config(kInputConfig, item));
  if (!output_transformers.is_none())
    for (nb::handle item : output_transformers)
      outputs.append(transformer_config(kOutputConfig, item));
  self.attr("input_transformers") = inputs;
  self.attr("output_transformers") = outputs;
  // Has to follow the two assignments above, because it reads those lists to find a conflict and
  // appends to them.
  self.attr("_handle_deprecated_io_transformers")(args[Shared::input_transformer],
                                                  args[Shared::output_transformer]);
  self.attr("_build_tools")(tools.is_none() || !truthy(tools) ? nb::object(nb::list()) : tools);
  // Last, because an override may read what was stored before, such as the native tools that
  // _build_tools has just sorted out.
  self.attr("_build_config")();
}

}  // namespace

nb::object namespace_property(const char* name, const char* dotted, const char* doc,
                              const char* owner) {
  // Copied because callers pass c_str() of a temporary string, which is gone after that statement,
  // while the getter keeps the path for as long as it lives.
  std::string path = dotted;
  nb::object getter = rt::py::make_function(
      nb::cpp_function([path](nb::handle self) { return rt::py::lookup(path)(self); }),
      {name, std::string(owner) + "." + name, kModule, doc});
  rt::py::return_type(getter, dotted);
  static constinit rt::py::Once cached_property{
      [] { return rt::py::lookup("functools.cached_property"); }};
  // The namespace object is created on first access and then kept in the instance, so later
  // accesses return the same object. cached_property learns its name when the class is created, so
  // the member must be added before the class is built.
  return cached_property(getter);
}

void add_construction_members(rt::py::ClassBuilder& b) {
  params::define_init<kInit, &init>(b, "Builds and validates the invoker's configuration.");
  init_types(b);
  invoker::add_logger_property(b);
  invoker::add_identity_properties(b);
  rt::py::property_types(b, {{"model_id", "str"}, {"model_provider", "str"}, {"model_name", "str"}});
  constexpr const char* kOps = "ravu_inference.lm_invoker.operations.";
  b.attr("batch", namespace_property("batch",
                                     (std::string(kOps) + "batch_operations.BatchOperations").c_str(),
                                     "The batch operations of this invoker."));
  b.attr("data_store",
         namespace_property(
             "data_store",
             (std::string(kOps) + "data_store_operations.DataStoreOperations").c_str(),
             "The data store operations of this invoker."));
  b.attr("file", namespace_property("file",
                                    (std::string(kOps) + "file_operations.FileOperations").c_str(),
                                    "The file operations of this invoker."));
  b.attr("prompt",
         namespace_property("prompt",
                            (std::string(kOps) + "prompt_operations.PromptOperations").c_str(),
                            "The prompt operations of this invoker."));
  b.attr("skill",
         namespace_property("skill",
                            (std::string(kOps) + "skill_operations.SkillOperations").c_str(),
                            "The skill operations of this invoker."));
  b.method("set_tools", &set_tools, nb::arg("self"), nb::arg("tools").none(),
           "Replaces all tools and rebuilds the built-in configuration.");
  invoker_types(b, "set_tools");
  // Goes through set_tools on `self`, so the rollback and an override of set_tools apply here too.
  b.method("clear_tools", [](nb::handle self) { self.attr("set_tools")(nb::list()); },
           nb::arg("self"), "Removes all tools.");
  b.method("set_response_schema", &set_response_schema, nb::arg("self"),
           nb::arg("response_schema").none(),
           "Validates and replaces the response schema and rebuilds the built-in "
           "configuration.");
  invoker_types(b, "set_response_schema");
  // Passes None through the setter, which accepts it as no schema and rebuilds the configuration.
  b.method("clear_response_schema",
           [](nb::handle self) { self.attr("set_response_schema")(nb::none()); },
           nb::arg("self"), "Removes the response schema.");
  // The constructor and the setters call these steps by their Python names, so renaming one here
  // breaks those calls and the overrides in subclasses.
  b.method("_normalize_thinking_config", &normalize_thinking, nb::arg("self"),
           nb::arg("thinking").none());
  b.method("_handle_deprecated_io_transformers", &handle_deprecated_io_transformers,
           nb::arg("self"), nb::arg("input_transformer").none(),
           nb::arg("output_transformer").none());
  b.method("_build_tools", &build_tools, nb::arg("self"), nb::arg("tools"));
  b.method("_build_config", &build_config, nb::arg("self"),
           "Builds the provider's built-in request configuration (empty in the base).");
  // Static because the function needs no invoker; the constructor still calls it through `self`,
  // so a subclass can replace it.
  b.staticmethod("_build_retry_config", &invoker::build_retry_config,
                 nb::arg("retry_config").none());
  b.staticmethod("_build_content_policy", &invoker::build_content_policy,
                 nb::arg("content_policy").none());
  b.staticmethod("_validate_response_schema", &validate_response_schema,
                 nb::arg("response_schema").none());
  b.method("_has_native_tool", &has_native_tool, nb::arg("self"), nb::arg("tool_type"));
  invoker_types(b, "_normalize_thinking_config", {{"return", "ThinkingConfig"}});
  invoker_types(b, "_build_tools", {{"tools", "list[LMTool]"}});
  invoker_types(b, "_build_retry_config", {{"return", "RetryConfig"}});
  invoker_types(b, "_build_content_policy", {{"return", "ContentPolicy | None"}});
  invoker_types(b, "_validate_response_schema");
  rt::py::method_types(b, "_has_native_tool", {{"tool_type", "NativeToolType"}});
}

}  // namespace inference::lm_invoker
