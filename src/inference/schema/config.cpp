// ravu_inference.schema.config: the configuration records that invokers take.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

constexpr const char* kModule = "ravu_inference.schema.config";
constexpr const char* kOwnershipError =
    "client_config with an injected `http_client` or `manager` requires "
    "lifecycle=ClientLifecycle.PERSISTENT; ephemeral ownership would close a client it "
    "does not own.";

// Records that are not frozen check every assignment as they check construction.
void mutable_record(rt::records::RecordBuilder& b, const char* extra) {
  // With "ignore" unknown keys are dropped silently; with "forbid" they raise an error.
  b.config("extra", nb::str(extra));
  b.config("validate_assignment", nb::bool_(true));
}

// Rejects an injected client or manager under the ephemeral lifecycle. As EPHEMERAL is the
// default, passing http_client alone already fails; the caller must also pass lifecycle
// PERSISTENT. It runs after the fields are validated, and since ClientConfig is frozen, a later
// assignment can't break the rule.
nb::object validate_ephemeral_ownership(nb::handle self) {
  static constinit rt::py::Once ephemeral{
      [] { return rt::py::lookup("ravu_inference.schema.enums.ClientLifecycle.EPHEMERAL"); }};
  // Tests for None and not for truth, so a client object that happens to be falsy still counts as
  // injected.
  bool injected = !self.attr("http_client").is_none() || !self.attr("manager").is_none();
  if (injected && self.attr("lifecycle").equal(ephemeral.get()))
    rt::py::raise_value_error(kOwnershipError);
  // An after-validator has to return the record; borrow adds the reference that the returned
  // object owns.
  return nb::borrow(self);
}

void build_config(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object pydantic = rt::py::import("pydantic");
  nb::object enums = rt::py::import("ravu_inference.schema.enums");
  nb::object str = ty::builtin("str");
  // Accepts str only, without converting other types such as bytes.
  nb::object strict_str = pydantic.attr("StrictStr");
  nb::object constraints = pydantic.attr("StringConstraints");
  nb::object field = pydantic.attr("Field");

  // Whitespace is stripped before the length is checked: " chat " becomes "chat", and a name of
  // spaces alone is rejected.
  nb::object builder_name = ty::annotated(
      str, {constraints(nb::arg("strip_whitespace") = true, nb::arg("min_length") = 1)});
  m.attr("PromptBuilderName") = builder_name;

  {
    rt::records::RecordBuilder b("AutoUploadConfig", kModule);
    b.doc("Configures the automatic upload of large attachments.");
    mutable_record(b, "ignore");
    b.field("enabled", ty::builtin("bool"), nb::bool_(true));
    // 0 and negative numbers are rejected, on later assignment too.
    b.field_info("max_concurrency", ty::builtin("int"),
                 field(nb::arg("default") = 8, nb::arg("ge") = 1));
    m.attr("AutoUploadConfig") = b.build();
  }
  {
    rt::records::RecordBuilder b("ThinkingConfig", kModule);
    b.doc("Configures whether and how a language model reasons before answering.");
    // Unlike the other mutable records here, this one refuses unknown keys, so a misspelled option
    // raises instead of being lost. Free-form options go into kwargs.
    mutable_record(b, "forbid");
    b.field("enabled", ty::builtin("bool"), nb::bool_(true));
    // None means no effort was given; "" is rejected. Nothing is stripped here, so a single space
    // would pass.
    b.field("effort", ty::optional(ty::annotated(str, {constraints(nb::arg("min_length") = 1)})),
            nb::none());
    b.field_factory("kwargs", ty::dict_of(strict_str, ty::any()), ty::builtin("dict"));
    m.attr("ThinkingConfig") = b.build();
  }
  {
    rt::records::RecordBuilder b("PromptSelectionConfig", kModule);
    b.doc("Configures which named prompt builder goes with which invoker.");
    mutable_record(b, "ignore");
    nb::object dict_type = ty::builtin("dict");
    // Both maps validate their values as prompt builder names, so these are stored stripped. The
    // keys differ: a model id may be any str, a provider must be a valid ModelProvider.
    b.field_factory("model_id_prompt_names", ty::dict_of(strict_str, builder_name), dict_type);
    b.field_factory("provider_prompt_names",
                    ty::dict_of(rt::py::lookup("ravu_inference.schema.model_id.ModelProvider"),
                                builder_name),
                    dict_type);
    b.field("default_prompt_name", ty::optional(builder_name), nb::none());
    m.attr("PromptSelectionConfig") = b.build();
  }
  {
    rt::records::RecordBuilder b("TruncationConfig", kModule);
    b.doc("Configures the truncation of text inputs of embedding calls.");
    mutable_record(b, "ignore");
    // No default, so unlike the other fields of the mutable records it must be given.
    b.field_info("max_length", ty::builtin("int"), field(nb::arg("ge") = 1));
    nb::object side = enums.attr("TruncateSide");
    // Leaving the side out gives RIGHT, while an explicit None is accepted and kept.
    b.field("truncate_side", ty::optional(side), side.attr("RIGHT"));
    m.attr("TruncationConfig") = b.build();
  }
  {
    nb::object lifecycle = enums.attr("ClientLifecycle");
    nb::object manager =
        rt::py::lookup("ravu_inference.client_management.client_manager.ClientManager");
    rt::records::RecordBuilder b("ClientConfig", kModule);
    b.doc("Configures who owns an invoker's provider client. Configurations compare and hash "
          "by identity: invokers share a manager-tracked client only when given the same "
          "ClientConfig object.");
    b.config("extra", nb::str("forbid"));
    b.config("frozen", nb::bool_(true));
    // Lets fields use classes that pydantic has no schema for; such values are checked by
    // isinstance.
    b.config("arbitrary_types_allowed", nb::bool_(true));
    b.field("lifecycle", lifecycle, lifecycle.attr("EPHEMERAL"));
    b.field("http_client", ty::any(), nb::none());
    b.field("manager", ty::optional(manager), nb::none());
    b.model_after(&validate_ephemeral_ownership, "_validate_ephemeral_ownership");
    // Two configurations with the same field values are unequal. __eq__, __ne__ and __hash__ must
    // change together, or dicts keyed by a ClientConfig would misplace entries.
    b.method("__eq__", [](nb::handle self, nb::handle other) { return self.is(other); },
             nb::arg("self"), nb::arg("other").none());
    b.method("__ne__", [](nb::handle self, nb::handle other) { return !self.is(other); },
             nb::arg("self"), nb::arg("other").none());
    b.method("__hash__", [](nb::handle self) {
               // The object's address agrees with identity comparison and needs no hashable
               // fields. An address can be reused once the object is freed, so a bare hash mustn't
               // stand in for a configuration that may be gone.
               return nb::steal(PyLong_FromVoidPtr(self.ptr()));
             },
             nb::arg("self"));
    m.attr("ClientConfig") = b.build();
  }
  // PromptBuilderName is an annotated type rather than a record, exported so that other modules
  // can apply the same name rules.
  rt::py::set_all(m, {"AutoUploadConfig", "ClientConfig", "PromptBuilderName",
                      "PromptSelectionConfig", "ThinkingConfig", "TruncationConfig"});
}

}  // namespace

// The builder imports pydantic and the enums, so that work is left to defer_module.
void init_config() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the configuration records of invokers.");
  rt::py::defer_module(m, &build_config);
}

}  // namespace inference::schema
