// Messages as the input items of a Responses request: role-tagged messages with typed
// content parts, and top-level items replaying tool calls, tool results and thinking.
#include <string>

#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/openai/schema/openai.h"
#include "inference/lm_invoker/content_parts.h"
#include "inference/records.h"
#include "rt/json/dumps.h"

namespace inference::lm_invoker::openai {
namespace {

// Turns a sequence of messages into the list of input items for a request. format_messages walks
// the messages in order and hands each content to the caller's parse callable or, when none is
// given, to parse_content, which picks a converter by record type. The converters build a new dict
// per content and keep no state between calls. The looked-up provider and role objects are created
// once and shared by later calls.
struct Types {
  rt::py::Immortal openai_provider;
};

const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] {
    Types t;
    t.openai_provider = rt::py::lookup("ravu_inference.schema.ModelProvider").attr("OPENAI");
    return t;
  }};
  return *t;
}

// A new mapping of the attachment's OpenAI options (empty when it has none).
nb::dict openai_options(nb::handle content) {
  nb::object config = content.attr("provider_config");
  nb::dict out;
  if (config.is_none()) return out;
  nb::object options = config.attr("get")(types().openai_provider.get());
  // Copying into the fresh dict keeps the keys that callers add later out of the attachment's own
  // config.
  if (!options.is_none()) out.update(options);
  return out;
}

}  // namespace

nb::dict parse_text(nb::handle content, bool assistant) {
  nb::dict d;
  d[text(key::TYPE)] = text(assistant ? input_type::OUTPUT_TEXT : input_type::INPUT_TEXT);
  d[text(key::TEXT)] = content;
  return d;
}

nb::dict parse_attachment(nb::handle content) {
  // An uploaded attachment is sent by its id alone, so this returns before any MIME type, data URL
  // or provider option is read.
  if (is_a(content, records::uploaded_attachment.get())) {
    nb::dict d;
    d[text(key::TYPE)] = text(input_type::INPUT_FILE);
    d[text(key::FILE_ID)] = content.attr("id");
    return d;
  }
  std::string top = mime_major_type(content);
  nb::object data_url = content.attr("to_data_url")();
  // The options go in first; the type and payload keys written below then win over options of the
  // same name.
  nb::dict d = openai_options(content);
  if (top == "image") {
    d[text(key::TYPE)] = text(input_type::INPUT_IMAGE);
    d[text(key::IMAGE_URL)] = data_url;
  } else {
    d[text(key::TYPE)] = text(input_type::INPUT_FILE);
    d[text(key::FILE_DATA)] = data_url;
    d[text(key::FILENAME)] = content.attr("filename");
  }
  return d;
}

nb::dict parse_url_attachment(nb::handle content) {
  std::string top = mime_major_type(content);
  nb::dict options = openai_options(content);
  // Here the image form is the fallback, whereas parse_attachment falls back to the file form.
  if (top == "application" || top == "text") {
    options[text(key::TYPE)] = text(input_type::INPUT_FILE);
    options[text(key::FILE_URL)] = content.attr("url");
    return options;
  }
  nb::dict d;
  // The order sets precedence: an option can replace the AUTO detail, but not the type or URL
  // written after the update.
  d[text(key::DETAIL)] = text(input_type::AUTO);
  d.update(options);
  d[text(key::TYPE)] = text(input_type::INPUT_IMAGE);
  d[text(key::IMAGE_URL)] = content.attr("url");
  return d;
}

nb::dict parse_tool_call(nb::handle content) {
  // The arguments travel as JSON text inside the item, not as a nested mapping; the reply reader
  // decodes the same form with loads.
  std::string args = rt::json::dumps(content.attr("args"));
  nb::dict d;
  d[text(key::TYPE)] = text(input_type::FUNCTION_CALL);
  d[text(key::CALL_ID)] = content.attr("id");
  d[text(key::NAME)] = content.attr("name");
  d[text(key::ARGUMENTS)] = text(args);
  return d;
}

nb::dict parse_tool_result(nb::handle content) {
  nb::dict d;
  d[text(key::TYPE)] = text(input_type::FUNCTION_CALL_OUTPUT);
  // Matches the CALL_ID of parse_tool_call when both records carry the same id, which ties a
  // result to its call.
  d[text(key::CALL_ID)] = content.attr("id");
  d[text(key::OUTPUT)] = content.attr("output");
  return d;
}

nb::dict parse_thinking(nb::handle content) {
  nb::dict entry;
  entry[text(key::TEXT)] = content.attr("thinking");
  entry[text(key::TYPE)] = text(input_type::SUMMARY_TEXT);
  nb::list summary;
  summary.append(entry);
  nb::dict d;
  d[text(key::TYPE)] = text(input_type::REASONING);
  d[text(key::ID)] = content.attr("id");
  d[text(key::SUMMARY)] = summary;
  return d;
}

// The first matching test wins, so the order matters for a record that satisfies several. Anything
// unmatched is passed on as text, the only case where the assistant flag has an effect.
nb::object parse_content(nb::handle content, bool assistant) {
  if (is_a(content, records::url_attachment.get())) return parse_url_attachment(content);
  if (is_a(content, records::attachment.get())) return parse_attachment(content);
  if (is_a(content, records::tool_call.get())) return parse_tool_call(content);
  if (is_a(content, records::tool_result.get())) return parse_tool_result(content);
  if (is_a(content, records::thinking.get())) return parse_thinking(content);
  return parse_text(content, assistant);
}

nb::list format_messages(nb::handle messages, nb::handle parse) {
  static constinit rt::py::Once assistant_role{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.MessageRole").attr("ASSISTANT"));
  }};
  nb::list result;
  for (nb::handle message : messages) {
    nb::object role = message.attr("role");
    int eq = PyObject_RichCompareBool(role.ptr(), assistant_role.ptr(), Py_EQ);
    // A negative result means the comparison raised, and the pending Python error must be
    // propagated before more Python calls are made.
    if (eq < 0) throw nb::python_error();
    nb::list parts;
    // Stays true while each content is a tool call, tool result or thinking, judged on the record
    // and not on what parse returned. A message with two tool calls thus adds two top-level items
    // and no role entry; one with empty contents adds nothing.
    bool only_items = true;
    for (nb::handle content : message.attr("contents")) {
      if (only_items && !is_a(content, records::tool_call.get()) && !is_a(content, records::tool_result.get()) &&
          !is_a(content, records::thinking.get()))
        only_items = false;
      parts.append(parse.is_valid() ? parse(content, nb::arg("role") = role)
                                    : parse_content(content, eq == 1));
    }
    if (only_items) {
      for (nb::handle part : parts) result.append(part);
      continue;
    }
    nb::dict entry;
    entry[text(key::ROLE)] = nb::str(role);  // the role's value text
    entry[text(key::CONTENT)] = parts;
    result.append(entry);
  }
  return result;
}

}  // namespace inference::lm_invoker::openai
