// Messages as xAI chat messages, built with our client's builders: one message per
// message, except that every tool result goes as a tool message of its own carrying
// the id of the call it answers. Tool calls join the assistant message's `tool_calls`,
// and an outgoing thinking its `reasoning_content`.
#include <string>

#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/xai/xai_lm_invoker.h"
#include "inference/records.h"
#include "rt/json/dumps.h"

namespace inference::lm_invoker::xai {
namespace {

// Outgoing messages pass through `format_messages`, which picks a role builder for each message,
// sends its contents through the invoker's `_parse_content` and hands the parsed parts to the
// builder. The `parse_*` functions are static methods that deal with one kind of content at a
// time, by a client builder, a plain dict or the content itself. `parse_thinking` runs the other
// way, from a reply to thinking records. The role enum is looked up once and shared through
// `classes()`.
struct Classes {
  rt::py::Immortal roles;
};

const Classes& classes() {
  static constinit rt::py::OnceValue<Classes> c{[] {
    Classes c;
    c.roles = rt::py::lookup("ravu_inference.schema.MessageRole");
    return c;
  }};
  return *c;
}

// Spreads the tuple `args` as positional arguments, which a plain `f(args)` would pass as one. A
// null result means a Python error is pending, so it is rethrown; otherwise the new reference is
// taken over.
nb::object call_args(nb::handle f, nb::handle args) {
  PyObject* r = PyObject_Call(f.ptr(), args.ptr(), nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The role builder of `role`; a role outside the table fails the lookup.
nb::object builder_of(nb::handle role) {
  static constexpr std::pair<const char*, const char*> kBuilders[] = {
      {"USER", "user"}, {"ASSISTANT", "assistant"}, {"SYSTEM", "system"}};
  for (auto [member, builder] : kBuilders)
    if (role.equal(classes().roles.attr(member))) return chat_builder(builder);
  // The `KeyError` carries the role object itself, as a failed dict lookup would.
  PyErr_SetObject(PyExc_KeyError, role.ptr());
  throw nb::python_error();
}

nb::list format_messages(nb::handle self, nb::handle messages) {
  nb::object parse = get(self, "_parse_content");
  nb::list result;
  for (nb::handle message : messages) {
    nb::object build = builder_of(message.attr("role"));
    nb::list parts;
    size_t results = 0, count = 0;
    for (nb::handle content : message.attr("contents")) {
      ++count;
      if (is_instance(content, records::tool_result.get())) ++results;
      // Thinking skips `_parse_content`, so an override of that hook does not see it.
      if (is_instance(content, records::thinking.get())) {
        nb::dict reasoning;
        reasoning[text(key::REASONING_CONTENT)] = content.attr("thinking");
        parts.append(reasoning);
        continue;
      }
      parts.append(parse(content));
    }
    // Two results and one text give `results` 2 and `count` 3, which raises. A message without
    // contents has both at 0 and passes.
    if (results && results != count)
      rt::py::raise_value_error(
          "A message cannot mix `ToolResult` contents with other contents: xAI takes each tool "
          "result as a tool message of its own.");
    if (results) {
      // One builder call per part, in content order: three results add three entries to the list.
      for (nb::handle part : parts) result.append(build(part));
      continue;
    }
    // All parts go into one call as separate arguments; a message without contents calls the
    // builder with none.
    result.append(call_args(build, nb::tuple(parts)));
  }
  return result;
}

nb::object parse_text(nb::handle content, nb::kwargs) { return nb::borrow(content); }

// The top-level type of a MIME type that splits at "/" into exactly two parts, with the
// errors Python's unpacking of `mime_type.split("/")` gives.
std::string major_type(nb::handle mime_type) {
  // "image/png" has its slash at 5 and gives "image"; "image" and "a/b/c" both raise.
  std::string s = rt::py::str(mime_type);
  size_t slash = s.find('/');
  if (slash == std::string::npos) rt::py::raise_value_error("not enough values to unpack (expected 2, got 1)");
  if (s.find('/', slash + 1) != std::string::npos) rt::py::raise_value_error("too many values to unpack (expected 2)");
  return s.substr(0, slash);
}

// An uploaded attachment is tested first because it is sent by id alone, before a MIME type or
// data is read. Images go as a data URL, anything else as data with its file name and type.
nb::object parse_attachment(nb::handle content) {
  if (is_instance(content, records::uploaded_attachment.get())) {
    nb::dict part;
    part[text(key::TYPE)] = text(input_type::INPUT_FILE);
    part[text(key::FILE_ID)] = content.attr("id");
    return part;
  }
  nb::object mime = content.attr("mime_type");
  if (major_type(mime) == "image") return chat_builder("image")(content.attr("to_data_url")());
  return chat_builder("file")(nb::arg("data") = content.attr("data"), nb::arg("filename") = content.attr("filename"),
                              nb::arg("mime_type") = mime);
}

// Passes the URL on without fetching it; the MIME type only picks the builder.
nb::object parse_url_attachment(nb::handle content) {
  nb::object mime = content.attr("mime_type");
  if (major_type(mime) == "image") return chat_builder("image")(content.attr("url"));
  return chat_builder("file")(nb::arg("url") = content.attr("url"), nb::arg("mime_type") = mime);
}

nb::dict parse_tool_call(nb::handle content) {
  // The arguments travel as JSON text, not as a nested mapping.
  std::string arguments = rt::json::dumps(content.attr("args"));
  nb::dict function, call;
  function[text(key::NAME)] = content.attr("name");
  function[text(key::ARGUMENTS)] = text(arguments);
  call[text(key::ID)] = content.attr("id");
  call[text(key::FUNCTION)] = function;
  return call;
}

// The output is converted with Python's `str`, so a non-text result is sent as its string form.
nb::object parse_tool_result(nb::handle content) {
  return chat_builder("tool_result")(nb::str(content.attr("output")), nb::arg("tool_call_id") = content.attr("id"));
}

// Gives an empty list when the reply has no reasoning or an empty one.
nb::list parse_thinking(nb::handle result) {
  nb::list items;
  nb::object reasoning = field(result, key::REASONING_CONTENT);
  if (!empty(reasoning)) items.append(records::thinking(nb::arg("thinking") = reasoning));
  return items;
}

}  // namespace

void add_format_members(rt::py::ClassBuilder& b) {
  b.method("_format_messages", &format_messages, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_text", &parse_text, nb::arg("content").none(), nb::arg("kwargs"));
  b.staticmethod("_parse_attachment", &parse_attachment, nb::arg("content"));
  b.staticmethod("_parse_url_attachment", &parse_url_attachment, nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.staticmethod("_parse_thinking", &parse_thinking, nb::arg("result"));
}

}  // namespace inference::lm_invoker::xai
