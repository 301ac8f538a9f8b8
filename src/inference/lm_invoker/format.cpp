// BaseLMInvoker: the formatting contract with providers and the JSON-schema helpers.
#include <string>

#include "inference/lm_invoker/invoker.h"
#include "rt/coro/task.h"

namespace inference::lm_invoker {
namespace {

using rt::coro::Task;
using rt::py::Immortal;

// Base formatting layer of the invokers: it routes each content item to the hook of its kind,
// merges neighbouring tool-result messages and rewrites JSON schemas into a strict form. Control
// goes through Python attribute lookups on the invoker, so a provider changes the result by
// overriding a hook, while the content hooks registered here refuse their input. Schema work
// starts in strict_response_schema, whose walk over the levels calls the optional-field hook on
// each object it finds. That hook edits its argument in place, which is why callers' mappings are
// copied first.
Task<nb::object> prepare_messages(nb::object, nb::object messages) { co_return messages; }

// True when no item is something other than a ToolResult. A message with empty contents therefore
// counts as all tool results too, because the loop never runs.
bool all_tool_results(nb::handle message) {
  static constinit rt::py::Once tool_result{
      [] { return rt::py::lookup("ravu_inference.schema.ToolResult"); }};
  for (nb::handle item : message.attr("contents"))
    if (!is_instance(item, tool_result.get())) return false;
  return true;
}

nb::object merge_adjacent_tool_result_messages(nb::object messages) {
  nb::list merged;
  // Starts false so the first message is appended and never looks for a predecessor in an empty
  // list.
  bool previous = false;
  for (nb::handle message : messages) {
    bool current = all_tool_results(message);
    if (previous && current) {
      // The run collects in the last merged entry. With a text message followed by results R1, R2
      // and R3, R1 is appended at index 1, then R2 and R3 are folded into index 1, giving two
      // messages.
      Py_ssize_t last = PyList_GET_SIZE(merged.ptr()) - 1;
      nb::object head = merged[last];
      // A new list and a model copy carry the joined contents, so neither the input messages nor
      // their contents lists are changed. Other fields of the merged message come from the first
      // message of the run.
      nb::list contents = new_list(head.attr("contents"));
      for (nb::handle item : message.attr("contents")) contents.append(item);
      nb::dict update;
      update["contents"] = contents;
      merged[last] = head.attr("model_copy")(nb::arg("update") = update);
    } else {
      merged.append(message);
    }
    previous = current;
  }
  return merged;
}

// Classes and interned hook names that parse_content needs for each item, gathered once so that
// dispatch does no repeated import lookups.
struct Hooks {
  Immortal url_attachment = rt::py::lookup("ravu_inference.schema.URLAttachment");
  Immortal attachment = rt::py::lookup("ravu_inference.schema.Attachment");
  Immortal tool_call = rt::py::lookup("ravu_inference.schema.ToolCall");
  Immortal tool_result = rt::py::lookup("ravu_inference.schema.ToolResult");
  Immortal thinking = rt::py::lookup("ravu_inference.schema.Thinking");
  nb::handle parse_url_attachment = interned("_parse_url_attachment");
  nb::handle parse_attachment = interned("_parse_attachment");
  nb::handle parse_tool_call = interned("_parse_tool_call");
  nb::handle parse_tool_result = interned("_parse_tool_result");
  nb::handle parse_thinking = interned("_parse_thinking");
  nb::handle parse_text = interned("_parse_text");
};

// Calls the hook of the first class in the table that matches, so the table order decides for an
// item that is an instance of more than one. Hooks are fetched from self, which lets a provider's
// override win over the refusing defaults.
nb::object parse_content(nb::handle self, nb::object content, nb::kwargs kwargs) {
  static constinit rt::py::OnceValue<Hooks> hooks{[] { return Hooks{}; }};
  const Hooks& h = *hooks;
  std::pair<const Immortal*, nb::handle> table[] = {
      {&h.url_attachment, h.parse_url_attachment}, {&h.attachment, h.parse_attachment},
      {&h.tool_call, h.parse_tool_call},           {&h.tool_result, h.parse_tool_result},
      {&h.thinking, h.parse_thinking}};
  for (auto& [cls, hook] : table)
    if (is_instance(content, cls->get())) return nb::getattr(self, hook)(content);
  // Whatever matches no class is treated as text, including plain strings. Only this hook receives
  // the keyword arguments; the others take the content alone.
  return nb::getattr(self, h.parse_text)(content, **kwargs);
}

// Drops the "null" options of each property's anyOf (inlining a single remaining
// option) and its default, then makes every property required.
nb::object handle_json_schema_optional_field(nb::object schema) {
  // A level without properties is returned untouched. The Python call gives -1 on failure, so an
  // error is told apart from a plain "no" here.
  if (PySequence_Contains(schema.ptr(), nb::str("properties").ptr()) != 1) {
    if (PyErr_Occurred()) throw nb::python_error();
    return schema;
  }
  nb::object properties = schema["properties"];
  nb::list required;
  nb::str any_of("anyOf"), type("type"), null("null"), default_("default");
  for (nb::handle key : properties) {
    required.append(key);
    nb::object property = properties[key];
    if (PySequence_Contains(property.ptr(), any_of.ptr()) == 1) {
      nb::list kept;
      for (nb::handle option : property[any_of]) {
        nb::object option_type = option.attr("get")(type);
        if (!option_type.equal(null)) kept.append(option);
      }
      property[any_of] = kept;
      // A single remaining option replaces the anyOf wrapper: {"anyOf": [{"type": "string"},
      // {"type": "null"}], "default": null} ends as {"type": "string"}. With two or more left, as
      // for string, integer and null, anyOf stays and holds just the non-null ones.
      if (nb::len(kept) == 1) {
        property.attr("pop")(any_of);
        property.attr("update")(kept[0]);
      }
    }
    // Runs after the inlining, so a default brought in by the inlined option is removed as well.
    if (PySequence_Contains(property.ptr(), default_.ptr()) == 1) property.attr("pop")(default_);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  schema["required"] = required;
  schema["additionalProperties"] = false;
  return schema;
}

// The caller's mapping is copied, so providers that rewrite tool schemas in place never
// change the caller's object.
nb::object create_response_schema_tool(nb::object response_schema) {
  nb::object schema = is_record_class(response_schema)
                          ? nb::object(response_schema.attr("model_json_schema")())
                          : nb::object(rt::py::lookup("copy.deepcopy")(response_schema));
  // The title serves as both name and description of the tool, so a mapping without a "title" key
  // fails here with a KeyError.
  nb::object title = schema["title"];
  static constinit rt::py::Once tool{[] { return rt::py::lookup("ravu_core.Tool"); }};
  return tool(nb::arg("name") = title, nb::arg("description") = title,
              nb::arg("input_schema") = schema);
}

// The message is a template argument, so each kind of content gets its own plain function that can
// be registered without captured state.
template <const char* Message>
nb::object refuse(nb::object) {
  rt::py::raise_value_error(Message);
}
// Takes keyword arguments, unlike the other refusals, because parse_content forwards its own to
// the text hook.
nb::object refuse_text(nb::object, nb::kwargs) { rt::py::raise_value_error("Text is not supported."); }
// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kAttachment[] = "`Attachment` is not supported.";
constexpr char kUrlAttachment[] = "`URLAttachment` is not supported.";
constexpr char kToolCall[] = "`ToolCall` is not supported.";
constexpr char kToolResult[] = "`ToolResult` is not supported.";
constexpr char kThinking[] = "`Thinking` is not supported.";

// Makes every object level of the schema strict: nested objects, array items,
// alternatives and definitions alike, each through `handle_level`.
void close_levels(nb::handle node, nb::handle handle_level) {
  // Lists occur as the values of anyOf, oneOf, allOf and prefixItems; each element is a schema of
  // its own.
  if (PyList_Check(node.ptr())) {
    for (nb::handle item : nb::borrow<nb::list>(node)) close_levels(item, handle_level);
    return;
  }
  // Schemas may also be plain booleans, which have no levels to close.
  if (!PyDict_Check(node.ptr())) return;
  nb::dict d = nb::borrow<nb::dict>(node);
  if (d.contains("properties")) {
    // The return value is ignored, so the hook has to edit the dict in place. It runs before the
    // descent, so an object option inlined into its property is then visited as that property.
    handle_level(d);
    nb::object properties = d["properties"];
    if (PyDict_Check(properties.ptr()))
      for (nb::handle value : nb::borrow<nb::dict>(properties).values()) close_levels(value, handle_level);
  }
  for (const char* k : {"items", "prefixItems", "anyOf", "oneOf", "allOf"})
    if (d.contains(k)) close_levels(nb::object(d[k]), handle_level);
  // References are not followed. An object used through "$ref" is made strict where it is defined,
  // once, however many places point to it.
  for (const char* k : {"$defs", "definitions"}) {
    if (!d.contains(k)) continue;
    nb::object defs = d[k];
    if (PyDict_Check(defs.ptr()))
      for (nb::handle value : nb::borrow<nb::dict>(defs).values()) close_levels(value, handle_level);
  }
}

}  // namespace

nb::object strict_response_schema(nb::handle self, nb::handle response_schema) {
  static constinit rt::py::Once deepcopy{[] { return rt::py::lookup("copy.deepcopy"); }};
  // The caller's mapping is never rewritten: the strict form is made on a copy.
  nb::object schema = PyType_Check(response_schema.ptr())
                          ? nb::object(response_schema.attr("model_json_schema")())
                          : deepcopy(response_schema);
  // The hook is fetched from self, so a provider that overrides it decides how each level is made
  // strict.
  close_levels(schema, nb::getattr(self, "_handle_json_schema_optional_field"));
  return schema;
}

// Registers the contract on the class under construction. The refusing parsers are static methods
// taking the content alone, which matches how parse_content calls them through the instance.
void add_format_members(rt::py::ClassBuilder& b) {
  b.method("_prepare_messages",
           rt::coro::async_fn(b.qualname("_prepare_messages"), &prepare_messages),
           nb::arg("self"), nb::arg("messages"),
           "Asynchronous work before formatting; the base returns the messages unchanged.");
  b.abstract_method("_format_messages", "Converts the messages into the provider's format.");
  b.staticmethod("_merge_adjacent_tool_result_messages", &merge_adjacent_tool_result_messages,
                 nb::arg("messages"));
  b.method("_parse_content", &parse_content, nb::arg("self"), nb::arg("content").none(),
           nb::arg("kwargs"), "Passes one content item to the hook of its kind.");
  b.staticmethod("_parse_attachment", &refuse<kAttachment>, nb::arg("content").none());
  b.staticmethod("_parse_url_attachment", &refuse<kUrlAttachment>, nb::arg("content").none());
  b.staticmethod("_parse_tool_call", &refuse<kToolCall>, nb::arg("content").none());
  b.staticmethod("_parse_tool_result", &refuse<kToolResult>, nb::arg("content").none());
  b.staticmethod("_parse_thinking", &refuse<kThinking>, nb::arg("content").none());
  b.staticmethod("_parse_text", &refuse_text, nb::arg("content").none(), nb::arg("kwargs"));
  b.staticmethod("_handle_json_schema_optional_field", &handle_json_schema_optional_field,
                 nb::arg("schema"));
  b.staticmethod("_create_response_schema_tool", &create_response_schema_tool,
                 nb::arg("response_schema"));
}

}  // namespace inference::lm_invoker
