// ravu_inference.output_transformer.output_transformer_config: how an output transformer
// is specified, and the table that builds one from its type.
#include "inference/output_transformer/config.h"
#include "inference/output_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::output_transformer {
namespace {

// Turns a description of an output transformer into a live one. Class methods and from_config
// produce configurations holding a type and its named options, and build passes both to
// build_transformer together with the shared family record. That record is filled in two steps:
// the init function stores the type enum and the type-to-class table, then the deferred module
// builder stores the configuration class. The builder reads the enum from the record, so the init
// function must have stored it first.
constexpr const char* kModule = "ravu_inference.output_transformer.output_transformer_config";

// Calls the class it is given, so a subclass's factory returns that subclass. The default argument
// is evaluated on every call, which gives each configuration without options its own dict.
nb::object of_type(nb::handle cls, const char* member, nb::dict kwargs = {}) {
  return cls(nb::arg("type") = family().types.attr(member), nb::arg("kwargs") = kwargs);
}

// Named arrays are needed because a string literal cannot be a template argument of plain.
constexpr char kIdentity[] = "IDENTITY";
constexpr char kJson[] = "JSON";
constexpr char kThinkTag[] = "THINK_TAG";

// One instantiation per member name gives each option-free factory its own function pointer, since
// the bound function receives only cls.
template <const char* Member>
nb::object plain(nb::handle cls) {
  return of_type(cls, Member);
}

// The options are stored as given, None included; nothing is checked here.
nb::object event_filter(nb::handle cls, nb::object event_types) {
  nb::dict kwargs;
  kwargs["event_types"] = event_types;
  return of_type(cls, "EVENT_FILTER", kwargs);
}

// Both keys are always written, so a mode left out by the caller still reaches the options as the
// default ALL member.
nb::object validation(nb::handle cls, nb::object output_types, nb::object mode) {
  nb::dict kwargs;
  kwargs["output_types"] = output_types;
  kwargs["mode"] = mode;
  return of_type(cls, "VALIDATION", kwargs);
}

}  // namespace

// A function-local static, so every caller shares one record, made on first use with its Python
// members still empty.
TransformerFamily& family() {
  static TransformerFamily f{"output transformer", {}, {}, {}, kModule};
  return f;
}

namespace {

void build_output_transformer_config(nb::module_& m) {
  namespace ty = rt::py::typing;
  TransformerFamily& f = family();
  nb::object all = rt::py::lookup("ravu_inference.schema.enums.ValidationOutputMode.ALL");
  rt::records::RecordBuilder b("OutputTransformerConfig", kModule);
  b.doc("Specifies one output transformer: its type and the named options its constructor "
        "takes.");
  b.config("defer_build", nb::bool_(true));
  b.field("type", f.types.get());
  // The dict type serves as a factory, so configurations made without options do not share one
  // mutable default.
  b.field_factory("kwargs", ty::dict_of(ty::builtin("str"), ty::any()), ty::builtin("dict"));
  b.classmethod("identity", &plain<kIdentity>, nb::arg("cls"),
                "A configuration of the identity output transformer.");
  b.classmethod("event_filter", &event_filter, nb::arg("cls"), nb::arg("event_types").none(),
                "A configuration of the event filter keeping `event_types` (base types).");
  b.classmethod("json", &plain<kJson>, nb::arg("cls"),
                "A configuration of the JSON output transformer.");
  b.classmethod("think_tag", &plain<kThinkTag>, nb::arg("cls"),
                "A configuration of the think-tag output transformer.");
  // The default mode is the ALL member looked up once above, when this class is built.
  b.classmethod("validation", &validation, nb::arg("cls"), nb::arg("output_types").none(),
                nb::arg("mode").none() = all,
                "A configuration of the validation transformer requiring `output_types`.");
  b.classmethod(
      "from_config",
      [](nb::handle cls, nb::handle config) { return config_from(family(), cls, config); },
      nb::arg("cls"), nb::arg("config").none(),
      "The configuration of a type name, a mapping holding \"type\" and named options, or a "
      "configuration (returned as it is).");
  b.method(
      "build",
      [](nb::handle self) {
        // Type and options are read from the instance at call time, and every call asks for
        // another transformer.
        return build_transformer(family(), self.attr("type"), self.attr("kwargs"));
      },
      nb::arg("self"), "A new transformer of this configuration.");
  for (const char* name : {"identity", "json", "think_tag"})
    rt::py::method_types(b, name, {{"return", "Self"}});
  rt::py::method_types(b, "event_filter", {{"event_types", "list[str]"}, {"return", "Self"}});
  rt::py::method_types(b, "validation",
                          {{"output_types", "set[str]"},
                           {"mode", "ValidationOutputMode | str"},
                           {"return", "Self"}});
  rt::py::method_types(b, "from_config", {{"config", "OutputTransformer"}, {"return", "Self"}});
  rt::py::method_types(b, "build", {{"return", "BaseOutputTransformer"}});
  // The class must exist before the next steps: the family needs it for from_config, and the
  // OutputTransformer union names it as its third alternative, beside a type name and a mapping.
  nb::object record = b.build();
  f.record = record;
  m.attr("OutputTransformerConfig") = record;
  m.attr("OutputTransformer") =
      ty::union_of({ty::builtin("str"), ty::dict_of(ty::builtin("str"), ty::any()), record});
}

}  // namespace

void init_output_transformer_config() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the output transformer configuration.");
  TransformerFamily& f = family();
  // This comes before the table and the deferred builder, which both take enum members from it.
  f.types = rt::py::lookup("ravu_inference.schema.enums.OutputTransformerType");

  rt::py::ClassBuilder key("Key", kModule);
  key.doc("Keys of a mapping that specifies an output transformer, and the named options of "
          "the transformers.");
  key.attr("EVENT_TYPES", nb::str("event_types"))
      .attr("MODE", nb::str("mode"))
      .attr("OUTPUT_TYPES", nb::str("output_types"))
      .attr("TYPE", nb::str("type"));
  m.attr("Key") = key.build();

  struct Entry {
    const char* member;
    const char* module;
    const char* cls;
  };
  nb::dict map;
  // Keys are enum members, not their names: the THINK_TAG entry maps that member to the
  // ThinkTagOutputTransformer class. A member name the enum lacks raises here, during module
  // setup.
  for (const Entry& e :
       {Entry{"EVENT_FILTER", "event_filter_output_transformer", "EventFilterOutputTransformer"},
        Entry{"IDENTITY", "identity_output_transformer", "IdentityOutputTransformer"},
        Entry{"JSON", "json_output_transformer", "JSONOutputTransformer"},
        Entry{"THINK_TAG", "think_tag_output_transformer", "ThinkTagOutputTransformer"},
        Entry{"VALIDATION", "validation_output_transformer", "ValidationOutputTransformer"}})
    map[f.types.attr(e.member)] = package_class(e.module, e.cls);
  f.type_map = map;
  m.attr("OUTPUT_TRANSFORMER_TYPE_MAP") = map;
  rt::py::module_types(m, {{"OUTPUT_TRANSFORMER_TYPE_MAP",
                           "dict[OutputTransformerType, type[BaseOutputTransformer]]"}});

  rt::py::defer_module(m, &build_output_transformer_config);
  rt::py::set_all(m, {"Key", "OUTPUT_TRANSFORMER_TYPE_MAP", "OutputTransformer",
                      "OutputTransformerConfig"});
}

}  // namespace inference::output_transformer
