// ravu_inference.input_transformer.input_transformer_config: how an input transformer
// is specified, and the table that builds one from its type.
#include "inference/input_transformer/config.h"
#include "inference/input_transformer/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::input_transformer {
namespace {

constexpr const char* kModule = "ravu_inference.input_transformer.input_transformer_config";

// The member name is a template argument so that each instantiation is a plain function taking
// only `cls`, which can be registered as a class method. A string literal cannot be a template
// argument, hence the named arrays below.
template <const char* Member>
nb::object of_type(nb::handle cls) {
  // Only `type` is passed, so `kwargs` comes from its default factory as an empty dict.
  return cls(nb::arg("type") = family().types.attr(Member));
}
constexpr char kIdentity[] = "IDENTITY";
constexpr char kFilterEmpty[] = "FILTER_EMPTY";

nb::object from_config(nb::handle cls, nb::handle config) {
  return config_from(family(), cls, config);
}

nb::object build(nb::handle self) {
  return build_transformer(family(), self.attr("type"), self.attr("kwargs"));
}

}  // namespace

// One instance for the process, made on the first call with its Python slots empty.
// init_input_transformer_config fills `types` and `type_map`; `record` follows in
// build_input_transformer_config.
TransformerFamily& family() {
  static TransformerFamily f{"input transformer", {}, {}, {}, kModule};
  return f;
}

namespace {

void build_input_transformer_config(nb::module_& m) {
  namespace ty = rt::py::typing;
  TransformerFamily& f = family();
  rt::records::RecordBuilder b("InputTransformerConfig", kModule);
  b.doc("Specifies one input transformer: its type and the named options its constructor "
        "takes.");
  b.config("defer_build", nb::bool_(true));
  // Reads the enum that init_input_transformer_config stored in the family, so that function has
  // to run first.
  b.field("type", f.types.get());
  // A factory, not a default value, so that records do not share one dict of options.
  b.field_factory("kwargs", ty::dict_of(ty::builtin("str"), ty::any()), ty::builtin("dict"));
  b.classmethod("identity", &of_type<kIdentity>, nb::arg("cls"),
                "A configuration of the identity input transformer.");
  b.classmethod("filter_empty", &of_type<kFilterEmpty>, nb::arg("cls"),
                "A configuration of the filter-empty input transformer.");
  b.classmethod("from_config", &from_config, nb::arg("cls"), nb::arg("config").none(),
                "The configuration of a type name, a mapping holding \"type\" and named "
                "options, or a configuration (returned as it is).");
  b.method("build", &build, nb::arg("self"), "A new transformer of this configuration.");
  for (const char* name : {"identity", "filter_empty"})
    rt::py::method_types(b, name, {{"return", "Self"}});
  rt::py::method_types(b, "from_config", {{"config", "InputTransformer"}, {"return", "Self"}});
  rt::py::method_types(b, "build", {{"return", "BaseInputTransformer"}});
  nb::object record = b.build();
  f.record = record;
  m.attr("InputTransformerConfig") = record;
  // The alias has the finished record class as its third member, so it can only be made after
  // `b.build()`.
  m.attr("InputTransformer") =
      ty::union_of({ty::builtin("str"), ty::dict_of(ty::builtin("str"), ty::any()), record});
}

}  // namespace

// The enum and both transformer classes are looked up by dotted name here, so their modules must
// already be initialised.
void init_input_transformer_config() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the input transformer configuration.");
  TransformerFamily& f = family();
  f.types = rt::py::lookup("ravu_inference.schema.enums.InputTransformerType");

  rt::py::ClassBuilder key("Key", kModule);
  key.doc("Keys of a mapping that specifies an input transformer.");
  key.attr("TYPE", nb::str("type"));
  m.attr("Key") = key.build();

  nb::dict map;
  // The keys are the enum members themselves, not their names as text.
  map[f.types.attr("FILTER_EMPTY")] = rt::py::lookup(
      "ravu_inference.input_transformer.filter_empty_input_transformer.FilterEmptyInputTransformer");
  map[f.types.attr("IDENTITY")] = rt::py::lookup(
      "ravu_inference.input_transformer.identity_input_transformer.IdentityInputTransformer");
  f.type_map = map;
  m.attr("INPUT_TRANSFORMER_TYPE_MAP") = map;
  rt::py::module_types(
      m,
      {{"INPUT_TRANSFORMER_TYPE_MAP", "dict[InputTransformerType, type[BaseInputTransformer]]"}});

  // The record and the `InputTransformer` alias are made by this callback, not here, although
  // set_all below already lists them. `f.types` has to be set before the callback runs.
  rt::py::defer_module(m, &build_input_transformer_config);
  rt::py::set_all(m, {"INPUT_TRANSFORMER_TYPE_MAP", "InputTransformer", "InputTransformerConfig",
                      "Key"});
}

}  // namespace inference::input_transformer
