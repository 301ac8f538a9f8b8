// Messages as the "messages" of a Chat Completions request: role messages with content
// parts, assistant tool calls and reasoning, and one "tool" message per tool result.
#include <string>

#include "inference/lm_invoker/chat_completions/openai_chat_completions_members.h"
#include "inference/lm_invoker/content_parts.h"
#include "inference/records.h"
#include "rt/json/dumps.h"

namespace inference::lm_invoker::openai_chat_completions {
namespace {

// Turns the library's messages into the list of dictionaries that a Chat Completions request
// carries. format_messages walks the input; split_tool_results first takes apart a message that
// mixes or repeats tool results, and format_message handles the others. format_message sends a
// message's contents through `_parse_content` on `self`, sorts the parsed parts into content, tool
// calls and reasoning, and flattens assistant lists into text. The cached names and the recorded
// `_format_message` are shared by these functions, and init_format_hooks must fill the latter once
// the class is built.
struct Types {
  rt::py::Immortal assistant;
  rt::py::Immortal format_message_name, own_format_message, parse_content_name;
};

// Built on first use and kept for the life of the process. The reference is not const because
// init_format_hooks later fills in `own_format_message`, which the initialiser leaves unset.
Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] {
    Types t;
    t.assistant = nb::object(lookup("ravu_inference.schema.MessageRole").attr("ASSISTANT"));
    t.format_message_name = interned("_format_message");
    t.parse_content_name = interned("_parse_content");
    return t;
  }};
  return *t;
}

// A content part repeats its kind as a key: the type names the kind, and the value sits under
// `name`, as in {"type": "text", "text": "hi"}.
nb::dict part(std::string_view type, std::string_view name, nb::handle value) {
  nb::dict d;
  d[text(key::TYPE)] = text(type);
  d[text(name)] = value;
  return d;
}

nb::dict url_object(nb::handle url) {
  nb::dict d;
  d[text(key::URL)] = url;
  return d;
}

// Extra keywords are accepted and ignored, which lets callers pass options that an overriding
// parser may want.
nb::dict parse_text(nb::handle content, nb::kwargs) { return part(input_type::TEXT, key::TEXT, content); }

// The major MIME type picks the shape. Images and videos are wrapped as URL objects holding a data
// URL; audio instead carries bare base64 with its format in a separate field. Whatever is left, a
// PDF for example, goes as a file with a data URL and its filename.
nb::dict parse_attachment(nb::handle content) {
  std::string major = mime_major_type(content);
  nb::object data_url = content.attr("to_data_url")();
  if (major == "image") return part(input_type::IMAGE_URL, key::IMAGE_URL, url_object(data_url));
  if (major == "video") return part(input_type::VIDEO_URL, key::VIDEO_URL, url_object(data_url));
  if (major == "audio") {
    nb::dict audio;
    audio[text(key::DATA)] = content.attr("to_base64")();
    audio[text(key::FORMAT)] = content.attr("extension");
    return part(input_type::INPUT_AUDIO, key::INPUT_AUDIO, audio);
  }
  nb::dict file;
  file[text(key::FILE_DATA)] = data_url;
  file[text(key::FILENAME)] = content.attr("filename");
  return part(input_type::FILE, key::FILE, file);
}

nb::dict parse_url_attachment(nb::handle content) {
  std::string major = mime_major_type(content);
  nb::object url = content.attr("url");
  // Anything but a video is sent as an image, which fits the two URL attachment kinds the class
  // declares as supported.
  if (major == "video") return part(input_type::VIDEO_URL, key::VIDEO_URL, url_object(url));
  return part(input_type::IMAGE_URL, key::IMAGE_URL, url_object(url));
}

nb::dict parse_tool_call(nb::handle content) {
  // The API expects the arguments as JSON text and not as an object, so {"a": 1} is sent as a
  // string. tool_arguments does the reverse when a reply is read.
  std::string args = rt::json::dumps(content.attr("args"));
  nb::dict function;
  function[text(key::NAME)] = content.attr("name");
  function[text(key::ARGUMENTS)] = text(args);
  nb::dict d;
  d[text(key::ID)] = content.attr("id");
  d[text(key::TYPE)] = text(input_type::FUNCTION);
  d[text(key::FUNCTION)] = function;
  return d;
}

// Unlike the other parsers this returns a complete message with its own role, not a part. That is
// why format_message passes it through unchanged and split_tool_results gives a result a message
// of its own.
nb::dict parse_tool_result(nb::handle content) {
  nb::dict d;
  d[text(key::ROLE)] = text(input_type::TOOL);
  d[text(key::TOOL_CALL_ID)] = content.attr("id");
  d[text(key::CONTENT)] = content.attr("output");
  return d;
}

nb::dict parse_thinking(nb::handle content) {
  // The inner key must stay the one format_message passes when flattening reasoning, or the text
  // would not be found there.
  return part(input_type::REASONING, key::REASONING, content.attr("thinking"));
}

// The list under `attr_name` becomes one text: the `target_attr` values of its parts in
// order, several joined by a blank line ("" for none).
void flatter_list_attr_to_str(nb::handle message, nb::handle attr_name, nb::handle target_attr) {
  // Changes `message` in place. A part without the target, or with None or an empty text there,
  // adds neither text nor separator: "a", "", "b" become "a", a blank line, then "b".
  nb::object parts = message[attr_name];
  std::string joined;
  bool first = true;
  for (nb::handle p : parts) {
    nb::object value = p.attr("get")(target_attr, nb::str(""));
    std::string piece = value.is_none() ? std::string() : rt::py::str(value);
    if (piece.empty()) continue;
    if (!first) joined += "\n\n";
    joined += piece;
    first = false;
  }
  message[attr_name] = text(joined);
}

// Produces one wire message. Role and content are always present in the dictionary built here,
// while tool calls and reasoning are dropped when empty.
nb::dict format_message(nb::handle self, nb::handle message) {
  const Types& t = types();
  nb::object contents = message.attr("contents");
  nb::object parse = nb::getattr(self, t.parse_content_name.get());
  // A lone tool result is already a whole message once parsed, so it is returned as it is and the
  // message's own role is not used.
  if (PyObject_Length(contents.ptr()) == 1) {
    nb::object only = contents[0];
    if (is_a(only, records::tool_result.get())) return nb::borrow<nb::dict>(parse(only));
  }
  nb::object role = message.attr("role");
  nb::list content, tool_calls, reasoning;
  for (nb::handle c : contents) {
    nb::object parsed = parse(c);
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(c.ptr()));
    if (cls == records::tool_call.ptr())
      tool_calls.append(parsed);
    else if (cls == records::thinking.ptr())
      reasoning.append(parsed);
    else
      content.append(parsed);
  }
  nb::dict d;
  d[text(key::ROLE)] = role;
  d[text(key::CONTENT)] = content;
  d[text(key::TOOL_CALLS)] = tool_calls;
  d[text(key::REASONING_CONTENT)] = reasoning;
  // Only assistant messages are flattened; other roles keep their list of parts. An assistant
  // message with nothing but tool calls ends up with "" as its content.
  if (role.equal(t.assistant.get())) {
    // One text travels as a string; several keep their parts, so none is lost.
    if (PyList_GET_SIZE(content.ptr()) <= 1)
      flatter_list_attr_to_str(d, text(key::CONTENT), text(key::TEXT));
    flatter_list_attr_to_str(d, text(key::REASONING_CONTENT), text(key::REASONING));
  }
  // Tested after flattening, so an empty text and an empty list are both removed.
  if (!truthy(d[text(key::REASONING_CONTENT)])) PyDict_DelItem(d.ptr(), text(key::REASONING_CONTENT).ptr());
  if (!PyList_GET_SIZE(tool_calls.ptr())) PyDict_DelItem(d.ptr(), text(key::TOOL_CALLS).ptr());
  return d;
}

// The endpoint wants one "tool" message per tool call it answers: a message holding
// several tool results (or results beside other contents) becomes one tool message per
// result, then a message of its other contents.
bool split_tool_results(nb::handle self, nb::handle message, nb::list& out) {
  const Types& t = types();
  nb::object contents = message.attr("contents");
  // Fewer than two contents need no split: format_message handles a lone result itself. Returning
  // false leaves `out` untouched, and the caller then formats the message whole.
  if (PyObject_Length(contents.ptr()) < 2) return false;
  nb::list rest;
  bool any = false;
  for (nb::handle c : contents) {
    if (is_a(c, records::tool_result.get())) {
      any = true;
    } else {
      rest.append(c);
    }
  }
  if (!any) return false;
  nb::object format = nb::getattr(self, t.format_message_name.get());
  // Tool messages come first and in their original order, the remaining contents last: [text,
  // result A, result B] gives A, B, then a message with the text. Working on `model_copy` leaves
  // the caller's message unchanged, and a copy holding one result takes the short path in
  // format_message.
  for (nb::handle c : contents) {
    if (!is_a(c, records::tool_result.get())) continue;
    nb::dict update;
    nb::list one;
    one.append(c);
    update["contents"] = one;
    out.append(format(message.attr("model_copy")(nb::arg("update") = update)));
  }
  if (PyList_GET_SIZE(rest.ptr())) {
    nb::dict update;
    update["contents"] = rest;
    out.append(format(message.attr("model_copy")(nb::arg("update") = update)));
  }
  return true;
}

// The output can be longer than the input, since a split message adds several entries. Whether
// `_format_message` is overridden is decided once for the whole list: the kept version is called
// directly in C++, an override through Python.
nb::list format_messages(nb::handle self, nb::handle messages) {
  Types& t = types();
  bool own = keeps(self, t.format_message_name.get(), t.own_format_message.get());
  nb::object format = own ? nb::object() : nb::getattr(self, t.format_message_name.get());
  nb::list out;
  for (nb::handle message : messages) {
    if (split_tool_results(self, message, out)) continue;
    out.append(own ? nb::object(format_message(self, message)) : format(message));
  }
  return out;
}

}  // namespace

void add_format_members(rt::py::ClassBuilder& b) {
  b.method("_format_messages", &format_messages, nb::arg("self"), nb::arg("messages"));
  b.method("_format_message", &format_message, nb::arg("self"), nb::arg("message"));
  b.staticmethod("_flatter_list_attr_to_str", &flatter_list_attr_to_str, nb::arg("message"),
                 nb::arg("attr_name"), nb::arg("target_attr"));
  // The content may be None, unlike in the other parsers bound here.
  b.staticmethod("_parse_text", &parse_text, nb::arg("content").none(), nb::arg("kwargs"));
  b.staticmethod("_parse_attachment", &parse_attachment, nb::arg("content"));
  b.staticmethod("_parse_url_attachment", &parse_url_attachment, nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.staticmethod("_parse_thinking", &parse_thinking, nb::arg("content"));
}

// Must run after the class is built and before messages are formatted, because format_messages
// compares against this entry to recognise the class's own method.
void init_format_hooks(nb::handle cls) {
  types().own_format_message = own_member(cls, "_format_message");
}

}  // namespace inference::lm_invoker::openai_chat_completions
