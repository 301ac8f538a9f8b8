// BaseEMInvoker: construction, identity and the configuration builders.
#include "inference/em_invoker/invoker.h"
#include "inference/em_invoker/vector_fuser/fuser.h"

namespace inference::em_invoker {
namespace {

using rt::py::Immortal;

// Passes None and a ready `TruncationConfig` through as the same object. Anything else, such as a
// mapping, goes to the class's `model_validate`, whose exception reaches whoever constructs the
// invoker.
nb::object build_truncation_config(nb::object truncation_config) {
  if (truncation_config.is_none()) return truncation_config;
  // The lookup sits in a lambda behind a constant-initialized static, so loading the library does
  // not touch Python here, and a None configuration returns before the class is needed.
  static constinit rt::py::Once record{
      [] { return rt::py::lookup("ravu_inference.schema.TruncationConfig"); }};
  if (is_instance(truncation_config, record.get())) return truncation_config;
  return record.attr("model_validate")(truncation_config);
}

// The tests run from the most finished value to the least: None means no fuser, a ready fuser is
// kept as the same object, and the rest is built through the fuser family, from a bare type or
// from a mapping.
nb::object build_vector_fuser(nb::object vector_fuser) {
  if (vector_fuser.is_none()) return vector_fuser;
  if (is_instance(vector_fuser, vector_fuser::base_fuser_class())) return vector_fuser;
  TransformerFamily& family = vector_fuser::family();
  // A value that is not a mapping is itself the type and is built with a null options handle. A
  // mapping is first split by `take_type` into the type and the remaining options.
  if (!is_mapping(vector_fuser)) return build_transformer(family, vector_fuser, nb::handle());
  auto [type, options] = take_type(family, vector_fuser);
  return build_transformer(family, type, options);
}

// The order of steps matters: the configurations come first, then the model id, the logger, the
// client configuration that needs the logger, and last the translator that completes the retry
// configuration. The `_build_*` hooks are called through `self`, so a subclass that overrides one
// has its own version used here.
void init(nb::handle self, nb::object model_id, nb::object default_hyperparameters,
          nb::object retry_config, nb::object truncation_config, nb::object vector_fuser,
          nb::object client_config, nb::object content_policy) {
  // Runs before the first assignment, so a wrong type raises while this function has set nothing
  // on `self`. The message shows the type and not the value: a list gives "got <class 'list'>.".
  if (!default_hyperparameters.is_none() && !is_mapping(default_hyperparameters))
    rt::py::raise_type_error("`default_hyperparameters` must be a mapping, got " +
                             rt::py::repr(nb::handle(
                                 reinterpret_cast<PyObject*>(Py_TYPE(default_hyperparameters.ptr())))) +
                             ".");
  // None and an empty mapping both become a new dict, so instances do not share one. A non-empty
  // mapping is stored as the caller's own object without a copy, and later changes to it show in
  // the invoker.
  self.attr("default_hyperparameters") =
      default_hyperparameters.is_none() || !truthy(default_hyperparameters)
          ? nb::object(nb::dict())
          : default_hyperparameters;
  // Kept in a local as well as on `self`, because the last steps derive the final retry
  // configuration from it.
  nb::object retry = self.attr("_build_retry_config")(retry_config);
  // A provisional value, replaced at the end by the one that carries the translator. Overridden
  // builders that run after this line can already read it.
  self.attr("retry_config") = retry;
  self.attr("truncation_config") = self.attr("_build_truncation_config")(truncation_config);
  self.attr("vector_fuser") = self.attr("_build_vector_fuser")(vector_fuser);
  self.attr("content_policy") = self.attr("_build_content_policy")(content_policy);
  // Stored after the four builders have run, so an overridden builder cannot count on this
  // function having set `_model_id` yet.
  self.attr("_model_id") = model_id;
  static constinit rt::py::Once manager{[] { return rt::py::lookup("ravu_core.LoggerManager"); }};
  nb::object logger = manager().attr("get_logger")(class_name(self));
  self.attr("_logger") = logger;
  // Takes the logger as an argument, so the logger has to be made first. `client_config` is moved
  // from here and must not be read afterwards.
  self.attr("client_config") = invoker::client_config_of(self, logger, std::move(client_config));
  static constinit rt::py::Once translator_type{
      [] { return rt::py::lookup("ravu_inference.exceptions.InvokerErrorTranslator"); }};
  // Reads `provider` from the model id, so an object without that attribute fails here, after most
  // attributes are already set.
  nb::object translator = translator_type(model_id.attr("provider"), class_name(self));
  // Built from the local `retry` and not from the attribute, so a `retry_config` that a later
  // builder assigned on `self` is overwritten.
  self.attr("retry_config") = invoker::retry_with_translator(retry, translator);
  self.attr("_translator") = translator;
}

// Returns the very object it was given, not a copy, and ignores whether the input was a list. An
// override that wants different values should build a new mapping if the caller's must stay
// unchanged.
nb::object format_hyperparameters(nb::handle, nb::object hyperparameters, nb::handle) {
  return hyperparameters;
}

}  // namespace

// Call this after the members are added, since the optional hooks are looked up in the namespace
// as it stands. `init` carries the constructor types particular to one class, as `model_id` does
// for the base, while the list below holds the shared ones, including names such as `api_key` that
// the base constructor does not take.
void annotate_members(rt::py::ClassBuilder& b, rt::py::TypeList init) {
  constexpr const char* kContents = "list[EMContent]";
  constexpr const char* kHyperparameters = "Mapping[str, Any]";
  constexpr const char* kVectors = "list[Vector]";
  rt::py::method_types(
      b, "__init__", init,
      {{"model_name", "str"},
       {"api_key", "str | None"},
       {"model_kwargs", "Mapping[str, Any] | None"},
       {"default_hyperparameters", "Mapping[str, Any] | None"},
       {"retry_config", "RetryConfig | Mapping[str, Any] | None"},
       {"truncation_config", "TruncationConfig | Mapping[str, Any] | None"},
       {"vector_fuser", "BaseVectorFuser | VectorFuserType | str | Mapping[str, Any] | None"},
       {"client_config", "ClientConfig | Mapping[str, Any] | None"},
       {"content_policy", "ContentPolicy | Mapping[str, Any] | None"}});
  // Skips a name the namespace lacks, so a class that defines a few of the hooks can use the same
  // list. A misspelt name is therefore skipped too, without an error.
  auto hook = [&b](const char* name, rt::py::TypeList types) {
    if (b.ns().contains(name)) rt::py::method_types(b, name, types);
  };
  hook("_invoke_with_span", {{"content", kContents},
                             {"hyperparameters", kHyperparameters},
                             {"trace_attributes", "Mapping[str, TraceValue]"},
                             {"return", kVectors}});
  hook("_build_invoke_span", {{"trace_attributes", "Mapping[str, TraceValue]"}});
  hook("_get_otel_provider_name", {{"return", "str"}});
  hook("_build_retry_config",
       {{"retry_config", "RetryConfig | Mapping[str, Any] | None"}, {"return", "RetryConfig"}});
  hook("_build_truncation_config",
       {{"truncation_config", "TruncationConfig | Mapping[str, Any] | None"},
        {"return", "TruncationConfig | None"}});
  hook("_build_vector_fuser",
       {{"vector_fuser", "BaseVectorFuser | VectorFuserType | str | Mapping[str, Any] | None"},
        {"return", "BaseVectorFuser | None"}});
  hook("_build_content_policy", {{"content_policy", "ContentPolicy | Mapping[str, Any] | None"},
                                 {"return", "ContentPolicy | None"}});
  hook("_format_hyperparameters", {{"hyperparameters", kHyperparameters},
                                   {"is_list_input", "bool"},
                                   {"return", kHyperparameters}});
  hook("_invoke",
       {{"content", kContents}, {"hyperparameters", kHyperparameters}, {"return", kVectors}});
  hook("release_resources", {{"return", "None"}});
  hook("_validate_content", {{"content", kContents}, {"return", "None"}});
  hook("_validate_content_type", {{"content", "str | Attachment"}, {"return", "None"}});
  hook("_enforce_content_policy", {{"content", kContents}, {"return", kContents}});
  hook("_prepare_vector_fusion",
       {{"content", kContents}, {"return", "tuple[list[EMContent], FusionBlueprint]"}});
  hook("_fuse_vectors",
       {{"vectors", kVectors}, {"blueprint", "FusionBlueprint"}, {"return", kVectors}});
  hook("_truncate_input", {{"content", kContents}, {"return", kContents}});
  hook("_truncate_string", {{"text", "str"}, {"return", "str"}});
  hook("_format_content", {{"content", kContents}, {"return", "list[Any]"}});
  hook("_parse_content", {{"content", "str | Attachment"}});
  hook("_parse_url_attachment", {{"content", "URLAttachment"}});
  hook("_parse_attachment", {{"content", "Attachment"}});
  hook("_parse_text", {{"content", "str"}});
}

void add_construction_members(rt::py::ClassBuilder& b) {
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_id"),
           nb::arg("default_hyperparameters").none() = nb::none(),
           nb::arg("retry_config").none() = nb::none(),
           nb::arg("truncation_config").none() = nb::none(),
           nb::arg("vector_fuser").none() = nb::none(),
           nb::arg("client_config").none() = nb::none(),
           nb::arg("content_policy").none() = nb::none(),
           "Builds and validates the invoker's configuration.");
  invoker::add_identity_properties(b);
  // The builders are static and take just the configuration value, which still works with the
  // calls through `self` in `init`, as Python passes no instance to a static method.
  b.staticmethod("_build_retry_config", &invoker::build_retry_config,
                 nb::arg("retry_config").none());
  b.staticmethod("_build_truncation_config", &build_truncation_config,
                 nb::arg("truncation_config").none());
  b.staticmethod("_build_vector_fuser", &build_vector_fuser, nb::arg("vector_fuser").none());
  b.staticmethod("_build_content_policy", &invoker::build_content_policy,
                 nb::arg("content_policy").none());
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"),
           "The hyperparameters as the provider's request takes them; the base keeps them.");
}

}  // namespace inference::em_invoker
