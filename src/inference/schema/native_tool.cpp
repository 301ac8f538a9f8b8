// ravu_inference.schema.native_tool: tools that the provider runs on its own side.
#include "inference/companion.h"
#include "inference/modules.h"
#include "inference/schema/values.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Builds the NativeTool record, a tool type plus a kwargs dict of settings. The per-tool
// classmethods arrange their arguments into that dict and finish in build, while from_str_or_dict
// validates a type given as data and calls the class itself. For printing, repr_args works on a
// copy of the settings, so the stored ones keep their real values. The enum and helpers they use
// sit in State, which build_native_tool fills before it describes the record.
constexpr const char* kModule = "ravu_inference.schema.native_tool";

struct State {
  rt::py::Immortal tool_type, base_repr_args, redact_url, mask, validate_enum;
};

State& state() {
  static State s;
  return s;
}

// The enum member is looked up by name at call time, so a member name that the enum lacks raises
// only when that constructor is used.
nb::object build(nb::handle cls, const char* member, nb::handle kwargs) {
  return cls(nb::arg("type") = state().tool_type.attr(member), nb::arg("kwargs") = kwargs);
}

// Here the extra keywords are the settings themselves: code_interpreter(a=1) gives kwargs {"a":
// 1}. The constructors with named settings nest them under extra_params instead.
nb::object code_interpreter(nb::handle cls, nb::kwargs extra) {
  return build(cls, "CODE_INTERPRETER", extra);
}
nb::object image_generation(nb::handle cls, nb::kwargs extra) {
  return build(cls, "IMAGE_GENERATION", extra);
}
nb::object web_search(nb::handle cls, nb::kwargs extra) { return build(cls, "WEB_SEARCH", extra); }

nb::object data_store(nb::handle cls, nb::object data_stores, nb::kwargs extra) {
  if (is_empty(data_stores))
    rt::py::raise_value_error("The `data_store` native tool must have at least one data store.");
  nb::dict kw;
  kw["data_stores"] = data_stores;
  // Nesting keeps a caller's keyword from overwriting a named setting: data_store([s], k=3) gives
  // {"data_stores": [s], "extra_params": {"k": 3}}. The key is present even when there are no
  // extras.
  kw["extra_params"] = extra;
  return build(cls, "DATA_STORE", kw);
}

nb::object mcp_server(nb::handle cls, nb::object url, nb::object name, nb::object allowed_tools,
                      nb::kwargs extra) {
  nb::dict kw;
  kw["url"] = url;
  kw["name"] = name;
  // Stored even when None, so the key exists whether or not a list was given.
  kw["allowed_tools"] = allowed_tools;
  kw["extra_params"] = extra;
  return build(cls, "MCP_SERVER", kw);
}

nb::object mcp_connector(nb::handle cls, nb::object connector_id, nb::object name, nb::object auth,
                         nb::kwargs extra) {
  nb::dict kw;
  kw["connector_id"] = connector_id;
  kw["name"] = name;
  // Kept as given, since the record needs the real value; repr_args masks it by this exact key, so
  // renaming the key here would leave it unmasked in text.
  kw["auth"] = auth;
  kw["extra_params"] = extra;
  return build(cls, "MCP_CONNECTOR", kw);
}

nb::object skill(nb::handle cls, nb::object skill, nb::object skill_id, nb::object type_,
                 nb::object version, nb::kwargs extra) {
  nb::object id, kind, ver;
  // A skill object wins: when one is given, skill_id, type_ and version are ignored.
  if (!skill.is_none()) {
    id = skill.attr("id");
    kind = skill.attr("skill_type");
    ver = skill.attr("version");
  } else {
    // Without a skill object, both the id and the type are needed. The version is not checked and
    // may stay None.
    if (is_empty(skill_id) || is_empty(type_))
      rt::py::raise_value_error("Either skill or both skill_id and type_ must be provided.");
    id = skill_id;
    kind = type_;
    ver = version;
  }
  nb::dict kw;
  kw["skill_id"] = id;
  // This is the skill's own type inside kwargs, separate from the record's type field, which build
  // sets to SKILL.
  kw["type"] = kind;
  kw["version"] = ver;
  kw["extra_params"] = extra;
  return build(cls, "SKILL", kw);
}

// A string s is treated as {"type": s} and ends with empty kwargs. In a mapping, the keys other
// than "type" become kwargs as they stand, without the checks or the extra_params nesting of the
// per-tool constructors.
nb::object from_str_or_dict(nb::handle cls, nb::object data) {
  State& s = state();
  nb::dict rest;
  if (PyUnicode_Check(data.ptr())) {
    rest["type"] = data;
  } else {
    rest = dict_copy(data);  // a shallow copy: the caller's mapping stays as it was
  }
  if (!rest.contains("type"))
    rt::py::raise_value_error("Missing the 'type' key in the native tool configuration.");
  // Popped, not just read, so that the type does not also turn up among the settings.
  nb::object type = rest.attr("pop")("type");
  s.validate_enum(s.tool_type.get(), type);
  return cls(nb::arg("type") = type, nb::arg("kwargs") = rest);
}

// Text forms never show a connector's token or credentials, nor what a URL carries
// beyond its scheme, host, port and path.
nb::object repr_args(nb::handle self) {
  State& s = state();
  nb::list out;
  // Calls pydantic's base method directly with self; going through the instance would lead back to
  // this override and recurse.
  for (nb::handle pair : s.base_repr_args(self)) {
    nb::object name = pair[0], value = pair[1];
    if (PyDict_Check(value.ptr()) && name.equal(nb::str("kwargs"))) {
      // Replacing values in the original would destroy the settings the record holds. A shallow
      // copy is enough because only top-level keys are replaced.
      nb::dict shown = dict_copy(value);
      // An auth of None stays visible, so the text still tells "not set" from "set but hidden".
      if (shown.contains("auth") && !shown["auth"].is_none()) shown["auth"] = s.mask.get();
      // A url that is not a string is left as it is, since redact_url is called only with text.
      if (shown.contains("url") && PyUnicode_Check(nb::object(shown["url"]).ptr()))
        shown["url"] = s.redact_url(shown["url"]);
      value = shown;
    }
    out.append(nb::make_tuple(name, value));
  }
  return out;
}

void build_native_tool(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  // Needed before the record is described, because the type field below is declared with this
  // enum.
  s.tool_type = rt::py::lookup("ravu_inference.schema.enums.NativeToolType");
  s.base_repr_args = rt::py::lookup("pydantic.BaseModel.__repr_args__");
  s.redact_url = rt::py::lookup("ravu_inference.schema._helper.redact_url");
  s.mask = rt::py::lookup("ravu_inference.schema._helper.ASTERISK");
  s.validate_enum = companion("ravu_core.utils.validate_enum");

  // These values repeat the literal keys that the constructors above write, so a change to one
  // must be made in both.
  m.attr("Key") = rt::enums::make_constants(
      "Key", kModule, "Defines valid keys in native tool.",
      {{"ALLOWED_TOOLS", "allowed_tools"},
       {"AUTH", "auth"},
       {"CONNECTOR_ID", "connector_id"},
       {"DATA_STORES", "data_stores"},
       {"EXTRA_PARAMS", "extra_params"},
       {"NAME", "name"},
       {"SKILL_ID", "skill_id"},
       {"TYPE", "type"},
       {"URL", "url"},
       {"VERSION", "version"}});

  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("NativeTool", kModule);
  b.doc("A tool that the model provider runs on its own side, with its settings.");
  b.field("type", s.tool_type.get())
      .field_factory("kwargs", ty::dict_of(str_t, ty::any()), ty::builtin("dict"));
  b.classmethod("code_interpreter", &code_interpreter, nb::arg("cls"), nb::arg("kwargs"));
  b.classmethod("data_store", &data_store, nb::arg("cls"), nb::arg("data_stores").none(),
                nb::arg("kwargs"));
  b.classmethod("image_generation", &image_generation, nb::arg("cls"), nb::arg("kwargs"));
  b.classmethod("mcp_server", &mcp_server, nb::arg("cls"), nb::arg("url"), nb::arg("name"),
                nb::arg("allowed_tools").none() = nb::none(), nb::arg("kwargs"));
  b.classmethod("mcp_connector", &mcp_connector, nb::arg("cls"), nb::arg("connector_id"),
                nb::arg("name"), nb::arg("auth").none() = nb::none(), nb::arg("kwargs"));
  // Only skill may be passed by position; the parts that can replace it are keyword-only, so an id
  // cannot be mistaken for a skill object.
  b.classmethod("skill", &skill, nb::arg("cls"), nb::arg("skill").none() = nb::none(),
                nb::kw_only(), nb::arg("skill_id").none() = nb::none(),
                nb::arg("type_").none() = nb::none(), nb::arg("version").none() = nb::none(),
                nb::arg("kwargs"));
  b.classmethod("from_str_or_dict", &from_str_or_dict, nb::arg("cls"), nb::arg("data"));
  b.classmethod("web_search", &web_search, nb::arg("cls"), nb::arg("kwargs"));
  // Pydantic assembles a model's repr from __repr_args__, which is how the masking reaches printed
  // records.
  b.method("__repr_args__", &repr_args, nb::arg("self"));
  for (const char* name : {"code_interpreter", "image_generation", "web_search"})
    rt::py::method_types(b, name, {{"return", "Self"}});
  rt::py::method_types(b, "data_store",
                          {{"data_stores", "list[AttachmentStore]"}, {"return", "Self"}});
  rt::py::method_types(b, "mcp_server",
                          {{"url", "str"}, {"name", "str"}, {"allowed_tools", "list[str] | None"},
                           {"return", "Self"}});
  rt::py::method_types(
      b, "mcp_connector",
      {{"connector_id", "str"},
       {"name", "str"},
       {"auth", "str | OAuthCredentials | Callable[[], Awaitable[str]] | None"},
       {"return", "Self"}});
  rt::py::method_types(b, "skill",
                          {{"skill", "Skill | None"},
                           {"skill_id", "str | None"},
                           {"type_", "str | None"},
                           {"version", "str | None"},
                           {"return", "Self"}});
  rt::py::method_types(b, "from_str_or_dict",
                          {{"data", "str | Mapping[str, Any]"}, {"return", "Self"}});
  b.str_as_repr();
  m.attr("NativeTool") = b.build();
  rt::py::set_all(m, {"Key", "NativeTool"});
}

}  // namespace

void init_native_tool() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the native tool schema.");
  rt::py::defer_module(m, &build_native_tool);
}

}  // namespace inference::schema
