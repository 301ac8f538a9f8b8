// ravu_inference.schema.lm_output: the result of a language-model call, an ordered list
// of typed items with usage, duration, finish details and metadata.
#include <array>
#include <string>
#include <vector>

#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Builds the result record of a language-model call, which keeps outputs of different kinds in one
// ordered list. The add methods all go through _add_output, which wraps values in LMOutputItem
// records and appends them; the read properties filter the same list by kind, so nothing is stored
// twice. build_lm_output must first fill the shared state with the attribute names, the enum
// members with their texts, and the item class, because both paths read them. The kind constants
// index the tables in that state.
constexpr const char* kModule = "ravu_inference.schema.lm_output";

// Item kinds, in the order of LMOutputType.
enum Kind { kText, kStructured, kAttachment, kToolCall, kThinking, kCitation, kCodeExec, kMcpCall, kKinds };
// Indexed by Kind, so the order must match it. A missing entry would still compile and leave a
// null name for the attribute lookup in build_lm_output.
constexpr std::array<const char*, kKinds> kKindMembers = {
    "TEXT", "STRUCTURED", "ATTACHMENT", "TOOL_CALL", "THINKING", "CITATION", "CODE_EXEC_RESULT",
    "MCP_CALL"};

struct State {
  rt::py::Immortal item;
  std::array<rt::py::Immortal, kKinds> members;  // LMOutputType members
  std::array<rt::py::Immortal, kKinds> values;   // their value texts, interned
  // These names are made once in build_lm_output and held for the life of the process, which
  // spares building a string on each attribute access.
  PyObject* type_name = nullptr;
  PyObject* output_name = nullptr;
  PyObject* outputs_name = nullptr;
  PyObject* add_output_name = nullptr;
};

State& state() {
  static State s;
  return s;
}

// Returns an owned reference, or throws with the Python error that the lookup set.
nb::object get(nb::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// The value text stored in an item for the kind `type_` (a member, or a text).
nb::object kind_text(nb::handle type_) {
  // The enum's own members are matched by identity and give the interned text, so the TEXT member
  // becomes "text". Another object with a `value` attribute gives that value, and a plain string
  // such as "text" has none and is returned as it is.
  State& s = state();
  for (int k = 0; k < kKinds; ++k)
    if (type_.ptr() == s.members[k].ptr()) return nb::borrow(s.values[k].get());
  if (nb::hasattr(type_, "value")) return type_.attr("value");
  return nb::borrow(type_);
}

nb::object add_output(nb::handle self, nb::handle type_, nb::handle output) {
  State& s = state();
  nb::object kind = kind_text(type_);
  // Every item is built (and so validated) before any is appended: a bad value in a
  // list adds nothing.
  nb::list items;
  auto build = [&](nb::handle value) {
    items.append(s.item(nb::arg("type") = kind, nb::arg("output") = value));
  };
  // A list means several outputs: ["a", "b"] adds two items and [] adds none. A tuple is not
  // unpacked but goes to the item class as one value.
  if (PyList_Check(output.ptr())) {
    for (nb::handle value : nb::borrow<nb::list>(output)) build(value);
  } else {
    build(output);
  }
  nb::object outputs = get(self, s.outputs_name);
  // A real list is appended to directly; any other container must offer extend().
  if (PyList_Check(outputs.ptr())) {
    for (nb::handle item : items)
      if (PyList_Append(outputs.ptr(), item.ptr()) < 0) throw nb::python_error();
  } else {
    outputs.attr("extend")(items);
  }
  // Returning the record itself lets calls be chained.
  return nb::borrow(self);
}

template <Kind K>
nb::object add(nb::handle self, nb::handle value) {
  State& s = state();
  // Looked up on the object and not called directly, so a subclass that overrides _add_output sees
  // these calls as well.
  nb::object method = get(self, s.add_output_name);
  return method(s.members[K].get(), value);
}

// The pointer test answers when the item holds the interned text itself; the comparison covers
// equal text held in another string object.
bool same_kind(nb::handle item_type, nb::handle kind) {
  if (item_type.ptr() == kind.ptr()) return true;
  int r = PyObject_RichCompareBool(item_type.ptr(), kind.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Calls `found` with the output of each item of the kind, in order, until it returns
// false.
template <typename F>
void each_of_kind(nb::handle self, Kind k, F&& found) {
  State& s = state();
  nb::handle kind = s.values[k].get();
  nb::object outputs = get(self, s.outputs_name);
  // The output is read only from items of the right kind, and a false return from `found` ends the
  // walk early.
  for (nb::handle item : outputs)
    if (same_kind(get(item, s.type_name), kind) && !found(get(item, s.output_name))) return;
}

// Builds a new list on each access, so changing the returned list does not change the record's
// outputs. No match gives an empty list.
template <Kind K>
nb::list all_of_kind(nb::handle self) {
  nb::list out;
  each_of_kind(self, K, [&](nb::object value) {
    out.append(value);
    return true;
  });
  return out;
}

// The callback returns false on its first match, which stops the walk there. Without a match the
// caller's `none_value` comes back: "" for text, None for structured output.
nb::object first_of_kind(nb::handle self, Kind k, nb::object none_value) {
  nb::object first = none_value;
  each_of_kind(self, k, [&](nb::object value) {
    first = value;
    return false;
  });
  return first;
}

// --- text form ---------------------------------------------------------------------

using rt::py::truthy;

// Shows the parts that are truthy and leaves out the others, so a duration of 0.0 does not appear.
// A record with only a duration of 1.5 gives "LMOutput(", an indented "duration=1.5" and ")" on
// three lines, and a record with nothing to show gives "LMOutput()".
nb::str output_repr(nb::handle self) {
  std::vector<std::string> parts;
  nb::object outputs = self.attr("outputs");
  if (truthy(outputs)) {
    std::string joined;
    for (nb::handle item : outputs) {
      if (!joined.empty()) joined += ",\n        ";
      joined += rt::py::str(item);
    }
    parts.push_back("outputs=[\n        " + joined + "\n    ]");
  }
  for (const char* field : {"token_usage", "duration", "finish_details"}) {
    nb::object value = self.attr(field);
    if (truthy(value)) parts.push_back(std::string(field) + "=" + rt::py::str(value));
  }
  nb::object metadata = self.attr("metadata");
  if (truthy(metadata)) {
    // The helper is looked up on the first record that has metadata to show, then kept for later
    // calls.
    static constinit rt::py::Once get_value_repr{
        [] { return companion("ravu_core.utils.get_value_repr"); }};
    parts.push_back("metadata=" + rt::py::str(get_value_repr(metadata)));
  }
  if (parts.empty()) return nb::str("LMOutput()");
  std::string out = "LMOutput(\n    ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",\n    ";
    out += parts[i];
  }
  out += "\n)";
  // The length is passed along, so a null character inside an output does not cut the text short.
  return nb::str(out.data(), out.size());
}

// Returns a new reference that the state keeps and does not release.
PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

void build_lm_output(nb::module_& m) {
  namespace ty = rt::py::typing;
  State& s = state();
  s.type_name = intern("type");
  s.output_name = intern("output");
  s.outputs_name = intern("outputs");
  s.add_output_name = intern("_add_output");
  nb::object output_type = rt::py::lookup("ravu_inference.schema.enums.LMOutputType");
  for (int k = 0; k < kKinds; ++k) {
    nb::object member = output_type.attr(kKindMembers[k]);
    s.members[k] = member;
    nb::object value = member.attr("value");
    // release() hands the reference to `v`, because PyUnicode_InternInPlace may replace `v` with
    // an equal string that is already interned and moves the reference with it. The decref gives
    // that reference up once the slot is filled.
    PyObject* v = value.release().ptr();
    PyUnicode_InternInPlace(&v);
    s.values[k] = nb::handle(v);
    Py_DECREF(v);
  }

  nb::object str_t = ty::builtin("str");
  nb::object any_dict = ty::dict_of(str_t, ty::any());
  nb::object data = ty::union_of(
      {str_t, any_dict, rt::py::lookup("pydantic.BaseModel"),
       rt::py::lookup("ravu_inference.schema.attachment.Attachment"),
       rt::py::lookup("ravu_inference.schema.tool_call.ToolCall"),
       rt::py::lookup("ravu_inference.schema.thinking.Thinking"),
       companion("ravu_core.schema.Chunk"),
       rt::py::lookup("ravu_inference.schema.code_exec_result.CodeExecResult"),
       rt::py::lookup("ravu_inference.schema.mcp.MCPCall")});
  m.attr("LMOutputData") = data;

  rt::records::RecordBuilder item("LMOutputItem", kModule);
  item.doc("One typed item of an LM output: its kind (an `LMOutputType` value) and its value.");
  // The kind is stored as text and not as an enum member, which is why add_output converts it with
  // kind_text first.
  item.field("type", str_t).field("output", data);
  item.str_as_repr();
  // Has to be set before LMOutput is described, as its outputs field is a list of this class, and
  // before the first add call, which uses it to make items.
  s.item = item.build();
  m.attr("LMOutputItem") = s.item.get();

  rt::records::RecordBuilder b("LMOutput", kModule);
  b.doc("The output of a language-model call: typed items in the order they were produced, "
        "with token usage, duration, finish details and metadata.");
  // The list and dict factories give each record containers of its own, which matters because
  // add_output changes the outputs list in place.
  b.field_factory("outputs", ty::list_of(s.item.get()), ty::builtin("list"))
      .field("token_usage",
             ty::optional(rt::py::lookup("ravu_inference.schema.token_usage.TokenUsage")),
             nb::none())
      .field("duration", ty::optional(ty::builtin("float")), nb::none())
      .field_factory("finish_details", any_dict, ty::builtin("dict"))
      .field_factory("metadata", any_dict, ty::builtin("dict"));
  // An empty string stands for no text, so a caller who must tell "no text item" from "an empty
  // text item" has to look at `texts`.
  b.property("text", [](nb::handle self) { return first_of_kind(self, kText, nb::str("")); },
             "The first text output, or \"\" when there is none.");
  b.property("structured_output",
             [](nb::handle self) { return first_of_kind(self, kStructured, nb::none()); },
             "The first structured output, or None when there is none.");
  b.property("texts", &all_of_kind<kText>, "Every text output, in order.");
  b.property("structured_outputs", &all_of_kind<kStructured>,
             "Every structured output, in order.");
  b.property("attachments", &all_of_kind<kAttachment>, "Every attachment output, in order.");
  b.property("tool_calls", &all_of_kind<kToolCall>, "Every tool call, in order.");
  b.property("thinkings", &all_of_kind<kThinking>, "Every thinking output, in order.");
  b.property("citations", &all_of_kind<kCitation>, "Every citation, in order.");
  b.property("code_exec_results", &all_of_kind<kCodeExec>,
             "Every code execution result, in order.");
  b.property("mcp_calls", &all_of_kind<kMcpCall>, "Every MCP call, in order.");
  rt::py::property_types(b, {{"text", "str"},
                             {"structured_output", "dict[str, Any] | pydantic.BaseModel | None"},
                             {"texts", "list[str]"},
                             {"structured_outputs", "list[dict[str, Any] | pydantic.BaseModel]"},
                             {"attachments", "list[Attachment]"},
                             {"tool_calls", "list[ToolCall]"},
                             {"thinkings", "list[Thinking]"},
                             {"citations", "list[Chunk]"},
                             {"code_exec_results", "list[CodeExecResult]"},
                             {"mcp_calls", "list[MCPCall]"}});
  // none() lets None through the argument check, so the item class decides whether to accept it,
  // as it does for other values.
  b.method("add_text", &add<kText>, nb::arg("self"), nb::arg("text").none());
  b.method("add_attachment", &add<kAttachment>, nb::arg("self"), nb::arg("attachment").none());
  b.method("add_tool_call", &add<kToolCall>, nb::arg("self"), nb::arg("tool_call").none());
  b.method("add_structured", &add<kStructured>, nb::arg("self"), nb::arg("structured").none());
  b.method("add_thinking", &add<kThinking>, nb::arg("self"), nb::arg("thinking").none());
  b.method("add_citation", &add<kCitation>, nb::arg("self"), nb::arg("citation").none());
  b.method("add_code_exec_result", &add<kCodeExec>, nb::arg("self"),
           nb::arg("code_exec_result").none());
  b.method("add_mcp_call", &add<kMcpCall>, nb::arg("self"), nb::arg("mcp_call").none());
  // The Python name must equal the text interned in add_output_name, as the add methods find it
  // through that.
  b.method("_add_output", &add_output, nb::arg("self"), nb::arg("type_"), nb::arg("output").none());
  struct Builder {
    const char* name;
    const char* param;
    const char* type;
  };
  // Supplies the type texts for the add methods bound above; the names and parameters must match
  // those bindings. Each type also allows a list, since add_output unpacks one.
  const Builder builders[] = {
      {"add_text", "text", "str | list[str]"},
      {"add_attachment", "attachment", "Attachment | list[Attachment]"},
      {"add_tool_call", "tool_call", "ToolCall | list[ToolCall]"},
      {"add_structured", "structured",
       "dict[str, Any] | pydantic.BaseModel | list[dict[str, Any] | pydantic.BaseModel]"},
      {"add_thinking", "thinking", "Thinking | list[Thinking]"},
      {"add_citation", "citation", "Chunk | list[Chunk]"},
      {"add_code_exec_result", "code_exec_result", "CodeExecResult | list[CodeExecResult]"},
      {"add_mcp_call", "mcp_call", "MCPCall | list[MCPCall]"},
  };
  for (const Builder& f : builders)
    rt::py::method_types(b, f.name, {{f.param, f.type}, {"return", "Self"}});
  rt::py::method_types(b, "_add_output",
                          {{"type_", "LMOutputType"},
                           {"output", "LMOutputData | list[LMOutputData]"},
                           {"return", "Self"}});
  b.method("__repr__", &output_repr, nb::arg("self"));
  b.str_as_repr();
  m.attr("LMOutput") = b.build();
  rt::py::set_all(m, {"LMOutput", "LMOutputData", "LMOutputItem"});
}

}  // namespace

void init_lm_output() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the LM output schema.");
  rt::py::defer_module(m, &build_lm_output);
}

}  // namespace inference::schema
