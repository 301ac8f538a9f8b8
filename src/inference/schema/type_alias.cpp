// ravu_inference.schema.type_alias: the type aliases shared by the whole library.
#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"

namespace inference::schema {

constexpr const char* kModule = "ravu_inference.schema.type_alias";

namespace {

// The aliases are built from classes of other schema modules, which are looked up here and not in
// init_type_alias. That keeps the registration of this module free of any demand that those
// modules exist already.
void build_type_alias(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  nb::object any_dict = ty::dict_of(str_t, ty::any());
  nb::object attachment = rt::py::lookup("ravu_inference.schema.attachment.Attachment");
  nb::object url_attachment = rt::py::lookup("ravu_inference.schema.attachment.URLAttachment");

  m.attr("LMTool") = ty::union_of({companion("ravu_core.schema.Tool"),
                                   rt::py::lookup("ravu_inference.schema.native_tool.NativeTool"),
                                   str_t, any_dict});
  // type_of means the model class itself is accepted, not an instance of it. The other choice is a
  // schema given as a plain dict.
  m.attr("ResponseSchema") =
      ty::union_of({any_dict, ty::type_of(rt::py::lookup("pydantic.BaseModel"))});
  m.attr("MessageContent") =
      ty::union_of({str_t, attachment, rt::py::lookup("ravu_inference.schema.tool_call.ToolCall"),
                    rt::py::lookup("ravu_inference.schema.tool_result.ToolResult"),
                    rt::py::lookup("ravu_inference.schema.thinking.Thinking")});
  nb::object em_item = ty::union_of({str_t, attachment, url_attachment});
  // The Ellipsis makes the tuple one of any length, as in tuple[X, ...]. Content is thus a single
  // item or a flat tuple of items, and a tuple inside a tuple is not covered.
  m.attr("EMContent") = ty::union_of(
      {str_t, attachment, url_attachment, ty::tuple_of({em_item, nb::handle(Py_Ellipsis)})});
  m.attr("Vector") = ty::list_of(ty::builtin("float"));

  // Recursive: mappings and sequences hold DMValues again, to any depth.
  nb::object self = ty::forward_ref("DMValue", kModule);
  // The alias carries its name and module because the forward reference above refers to it by that
  // name. For example, {"a": [1, None]} matches as a dict whose value is a sequence holding an int
  // and None, each a DMValue again.
  m.attr("DMValue") = ty::type_alias(
      "DMValue",
      ty::union_of({nb::none(), ty::builtin("bool"), ty::builtin("int"), ty::builtin("float"),
                    str_t, attachment, ty::dict_of(str_t, self), ty::sequence_of(self)}),
      kModule);
  rt::py::set_all(m, {"LMTool", "ResponseSchema", "MessageContent", "EMContent", "Vector",
                      "DMValue"});
}

}  // namespace

void init_type_alias() {
  nb::module_ m = rt::py::define_module(kModule, "Type aliases shared by the schema modules.");
  rt::py::defer_module(m, &build_type_alias);
}

}  // namespace inference::schema
