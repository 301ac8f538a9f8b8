// A complete Responses reply as one LMOutput: text or structured answers, generated
// images, tool calls, thinking, MCP calls, code execution results and citations, then
// token usage and finish details. Read from the parsed document; Python objects are
// made only for what goes into the output.
#include <string>

#include "inference/_providers/api_client.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/openai/schema/openai.h"
#include "inference/records.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::openai {
namespace {

using simdjson::dom::element_type;

using providers::JsonType;
using providers::text_of;

// The path of a member of the response from the root of what was read: the reply itself,
// or the stream event that carries the final response under "response". Both are literals;
// `o` is the reader's OutputOptions.
#define AT(path) (o.in_event ? "response." path : path)

// Members the response has beyond the shared vocabulary.
constexpr std::string_view kLogs = "logs";
constexpr std::string_view kResult = "result";
constexpr std::string_view kInputTokens = "input_tokens";
constexpr std::string_view kOutputTokens = "output_tokens";
constexpr std::string_view kInputDetails = "input_tokens_details";
constexpr std::string_view kOutputDetails = "output_tokens_details";
constexpr std::string_view kCachedTokens = "cached_tokens";
constexpr std::string_view kCacheWriteTokens = "cache_write_tokens";
constexpr std::string_view kReasoningTokens = "reasoning_tokens";

struct Names {
  rt::py::Immortal embedded_error;
  nb::handle add_text, add_structured, add_attachment, add_tool_call, add_thinking, add_mcp_call,
      add_code_exec_result, add_citation, token_usage_attr, finish_details_attr;
};

nb::handle intern(const char* s) { return PyUnicode_InternFromString(s); }

const Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] {
    Names n;
    n.embedded_error = rt::py::lookup("ravu_inference.utils.openai.build_openai_embedded_error");
    n.add_text = intern("add_text");
    n.add_structured = intern("add_structured");
    n.add_attachment = intern("add_attachment");
    n.add_tool_call = intern("add_tool_call");
    n.add_thinking = intern("add_thinking");
    n.add_mcp_call = intern("add_mcp_call");
    n.add_code_exec_result = intern("add_code_exec_result");
    n.add_citation = intern("add_citation");
    n.token_usage_attr = intern("token_usage");
    n.finish_details_attr = intern("finish_details");
    return n;
  }};
  return *n;
}

void add(nb::handle output, nb::handle method, nb::handle value) {
  PyObject* r = PyObject_CallMethodOneArg(output.ptr(), method.ptr(), value.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

// Strict JSON arguments; an empty text means no arguments, as for every tool call we read.
nb::object arguments(Element item, const OutputOptions& o) {
  std::string_view args = text_of(item, key::ARGUMENTS, AT("output.arguments"));
  if (args.empty()) return nb::dict();
  return rt::json::loads(args);
}

// A text member of an output item, which the item's type may require.
nb::object item_text(Element item, std::string_view name, const char* path, bool required = false) {
  return providers::text_member(item, item, name, path, required);
}

// A member that cannot be used costs itself, told to the invoker's logger.
void pass_over(const OutputOptions& o, std::string_view what, std::string_view why) {
  if (o.invoker.is_valid()) lm_invoker::pass_over(o.invoker, what, why);
}

// The MIME type of a code interpreter image at `url`: the one its name gives, else PNG,
// the format the interpreter's charts come in. Never fetched: a reply is read offline.
nb::object code_image_type(std::string_view url) {
  static constinit rt::py::Once guess{[] { return rt::py::lookup("mimetypes.guess_type"); }};
  nb::object guessed = guess(text(url))[0];
  if (PyUnicode_Check(guessed.ptr()) && nb::cast<std::string_view>(guessed).starts_with("image/"))
    return guessed;
  return text("image/png");
}

// An attachment made by `factory` from `data`; data it refuses costs only the attachment.
nb::object attachment_or_pass_over(const char* factory, std::string_view data, const OutputOptions& o,
                                   std::string_view what, std::string_view part) {
  try {
    return records::attachment.attr(factory)(text(data));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    pass_over(o, what, std::string(part) + " cannot be read (" + rt::py::str(e.value()) + ")");
    return nb::object();
  }
}

// A code interpreter's image: a data URL holds the image itself, any other URL becomes a
// URL attachment; an image without a usable URL is passed over.
nb::object code_image(Element entry, const OutputOptions& o) {
  std::string_view url = text_of(entry, key::URL, AT("output.outputs.url"));
  if (url.starts_with("data:"))
    return attachment_or_pass_over("from_data_url", url, o, "a code interpreter image", "its data URL");
  if (!url.empty())
    return records::url_attachment(nb::arg("url") = text(url), nb::arg("mime_type") = code_image_type(url));
  pass_over(o, "a code interpreter image", "it has no URL");
  return nb::object();
}

// A generated image; a generation that failed sends no result, and costs only itself.
nb::object generated_image(Element item, const OutputOptions& o) {
  std::string_view result = text_of(item, kResult, AT("output.result"));
  if (result.empty()) {
    std::string_view status = text_of(item, key::STATUS, AT("output.status"));
    pass_over(o, "an image generation call",
              "it holds no image (status " + std::string(status.empty() ? "unknown" : status) + ")");
    return nb::object();
  }
  return attachment_or_pass_over("from_base64", result, o, "an image generation call", "its image");
}

void process_message(Element item, nb::handle output, const OutputOptions& o) {
  const Names& n = names();
  providers::each_of(item, key::CONTENT, AT("output.content"), JsonType::Object, [&](Element part) {
    if (text_of(part, key::TYPE, AT("output.content.type")) == output_type::REFUSAL) {
      add(output, n.add_text, providers::text_member(part, part, key::REFUSAL, AT("output.content.refusal")));
      return;
    }
    std::string_view t = text_of(part, key::TEXT, AT("output.content.text"));
    if (t.empty()) return;
    if (o.structured.is_valid())
      add(output, n.add_structured, o.structured(lenient_json(t)));
    else
      add(output, n.add_text, text(t));
  });
  // Citations follow the text of the whole message (its parts were checked above).
  providers::each_of(item, key::CONTENT, AT("output.content"), JsonType::Object, [&](Element part) {
    if (text_of(part, key::TYPE, AT("output.content.type")) == output_type::REFUSAL) return;
    nb::list chunks;
    providers::each_of(part, key::ANNOTATIONS, AT("output.content.annotations"), JsonType::Object,
                       [&](Element annotation) {
      nb::object type =
          providers::text_member(annotation, annotation, key::TYPE, AT("output.content.annotations.type"));
      chunks.append(records::chunk(nb::arg("content") = type,
                                   nb::arg("metadata") = rt::json::to_python(annotation)));
    });
    if (PyList_GET_SIZE(chunks.ptr())) add(output, n.add_citation, chunks);
  });
}

void process_reasoning(Element item, nb::handle output, const OutputOptions& o) {
  const Names& n = names();
  nb::list thinkings;
  // Every thinking of the item carries its id, which the item's type requires; an item
  // without summary text yields nothing and its id is not read.
  nb::object id;
  providers::each_of(item, key::SUMMARY, AT("output.summary"), JsonType::Object, [&](Element part) {
    std::string_view t = text_of(part, key::TEXT, AT("output.summary.text"));
    if (t.empty()) return;
    if (!id.is_valid()) id = item_text(item, key::ID, AT("output.id"), true);
    thinkings.append(records::thinking(nb::arg("id") = id, nb::arg("thinking") = text(t)));
  });
  if (PyList_GET_SIZE(thinkings.ptr())) add(output, n.add_thinking, thinkings);
}

void process_code(Element item, nb::handle output, const OutputOptions& o) {
  const Names& n = names();
  nb::list results;
  providers::each_of(item, key::OUTPUTS, AT("output.outputs"), JsonType::Object, [&](Element entry) {
    if (text_of(entry, key::TYPE, AT("output.outputs.type")) == output_type::IMAGE) {
      if (nb::object image = code_image(entry, o); image.is_valid()) results.append(image);
    } else {
      results.append(providers::text_member(entry, entry, kLogs, AT("output.outputs.logs"), true));
    }
  });
  // A call that failed has no code: the record keeps its own default.
  nb::dict fields;
  fields["id"] = item_text(item, key::ID, AT("output.id"), true);
  if (auto code = providers::typed_member(item, key::CODE, AT("output.code"), JsonType::Text))
    fields["code"] = text(code->get_string().value_unsafe());
  fields["output"] = results;
  add(output, n.add_code_exec_result, records::code_exec_result(**fields));
}

void process_item(Element item, nb::handle output, const OutputOptions& o) {
  const Names& n = names();
  std::string_view type = text_of(item, key::TYPE, AT("output.type"));
  if (type == output_type::MESSAGE) {
    process_message(item, output, o);
  } else if (type == output_type::IMAGE_GENERATION_CALL) {
    if (nb::object image = generated_image(item, o); image.is_valid()) add(output, n.add_attachment, image);
  } else if (type == output_type::FUNCTION_CALL) {
    if (!o.tools) return;
    add(output, n.add_tool_call,
        records::tool_call(nb::arg("id") = item_text(item, key::CALL_ID, AT("output.call_id"), true),
                           nb::arg("name") = item_text(item, key::NAME, AT("output.name"), true),
                           nb::arg("args") = arguments(item, o)));
  } else if (type == output_type::REASONING) {
    if (o.thinking) process_reasoning(item, output, o);
  } else if (type == output_type::MCP_CALL) {
    add(output, n.add_mcp_call,
        records::mcp_call(nb::arg("id") = item_text(item, key::ID, AT("output.id"), true),
                          nb::arg("server_name") = item_text(item, key::SERVER_LABEL, AT("output.server_label"), true),
                          nb::arg("tool_name") = item_text(item, key::NAME, AT("output.name"), true),
                          nb::arg("args") = arguments(item, o),
                          nb::arg("output") = item_text(item, key::OUTPUT, AT("output.output"))));
  } else if (type == output_type::CODE_INTERPRETER_CALL) {
    process_code(item, output, o);
  }
}

void process_analytics(Element response, nb::handle output, const OutputOptions& o) {
  const Names& n = names();
  if (auto usage = providers::typed_member(response, key::USAGE, AT("usage"), JsonType::Object)) {
    auto input_details =
        providers::typed_member(*usage, kInputDetails, AT("usage.input_tokens_details"), JsonType::Object);
    auto output_details =
        providers::typed_member(*usage, kOutputDetails, AT("usage.output_tokens_details"), JsonType::Object);
    using providers::count_member;  // details absent or null give no counts
    nb::dict counts;
    counts["input_tokens"] = count_member(usage, kInputTokens, AT("usage.input_tokens"));
    counts["output_tokens"] = count_member(usage, kOutputTokens, AT("usage.output_tokens"));
    counts["cached_tokens"] =
        count_member(input_details, kCachedTokens, AT("usage.input_tokens_details.cached_tokens"));
    counts["cache_write_tokens"] =
        count_member(input_details, kCacheWriteTokens, AT("usage.input_tokens_details.cache_write_tokens"));
    counts["thinking_tokens"] =
        count_member(output_details, kReasoningTokens, AT("usage.output_tokens_details.reasoning_tokens"));
    if (o.invoker.is_valid()) {
      lm_invoker::record_token_usage(o.invoker, output, counts);
    } else {
      PyObject* r = PyObject_Call(records::token_usage.attr("from_token_details").ptr(),
                                  nb::tuple().ptr(), counts.ptr());
      if (!r) throw nb::python_error();
      nb::object token_usage = nb::steal(r);
      if (PyObject_SetAttr(output.ptr(), n.token_usage_attr.ptr(), token_usage.ptr()) < 0)
        throw nb::python_error();
    }
  }
  // The status and the reason a response is incomplete are texts (or null).
  nb::dict incomplete;
  auto details = providers::typed_member(response, key::INCOMPLETE_DETAILS, AT("incomplete_details"), JsonType::Object);
  incomplete[text(key::REASON)] =
      details ? providers::text_member(*details, *details, key::REASON, AT("incomplete_details.reason")) : nb::none();
  nb::dict finish;
  finish[text(key::STATUS)] = providers::text_member(response, response, key::STATUS, AT("status"));
  finish[text(key::INCOMPLETE_DETAILS)] = incomplete;
  if (PyObject_SetAttr(output.ptr(), n.finish_details_attr.ptr(), finish.ptr()) < 0)
    throw nb::python_error();
}

#undef AT

}  // namespace

// A structured answer: strict JSON first, then the lenient repair parser.
nb::object lenient_json(std::string_view s) {
  try {
    return rt::json::loads(s);
  } catch (nb::python_error& e) {
    static constinit rt::py::Once decode_error{
        [] { return rt::py::lookup("json.JSONDecodeError"); }};
    if (!e.matches(decode_error.get())) throw;
  }
  static constinit rt::py::Once repair{[] { return rt::py::lookup("json_repair.loads"); }};
  try {
    return repair(text(s));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RecursionError)) throw;
  }
  // Nesting too deep for the repair parser: the strict reading's refusal stands.
  return rt::json::loads(s);
}

std::pair<DocRef, Element> element_of(nb::handle value) { return providers::reply_element(value); }

nb::object build_embedded_error(std::optional<Element> payload, std::string_view at, bool status) {
  nb::object members[3] = {nb::none(), nb::none(), nb::none()};  // message, code, status code
  nb::list faults;
  if (payload && payload->is_object()) {
    constexpr std::string_view kNames[3] = {key::MESSAGE, key::CODE, key::STATUS_CODE};
    for (size_t i = 0; i < (status ? 3 : 2); ++i) {
      std::string path = at.empty() ? std::string(kNames[i]) : std::string(at) + "." + std::string(kNames[i]);
      auto v = providers::any_member(*payload, kNames[i], path);
      if (!v) continue;
      if (v->is_string() || (i > 0 && providers::is_of(*v, JsonType::Integer)))
        members[i] = rt::json::to_python(*v);
      else
        faults.append(text(providers::wrong_type_text(path, i > 0 ? "a text or a whole number" : "a text", *v)));
    }
  }
  nb::object error = names().embedded_error(members[0], members[1], members[2]);
  if (nb::len(faults) == 0) return error;
  nb::object said = nb::str("{} ({})").format(nb::str(error), nb::str("; ").attr("join")(faults));
  return names().embedded_error(said, members[1], members[2]);
}

void raise_for_embedded_error(Element response) {
  if (text_of(response, key::STATUS, "status") != response_status::FAILED) return;
  raise_error(build_embedded_error(providers::any_member(response, key::ERROR, "error"), "error"));
}

void process_output_components(const DocRef& doc, Element response, nb::handle output,
                               const OutputOptions& options) {
  bool hooks = options.hooks.is_valid() && PyObject_Length(options.hooks.ptr()) > 0;
  const char* path = options.in_event ? "response.output" : "output";
  Element items = providers::required_member(response, response, key::OUTPUT, path, JsonType::Array);
  providers::each_item(items, path, JsonType::Object, [&](Element item) {
    process_item(item, output, options);
    if (!hooks) return;
    nb::object wire = rt::json::wire_value(doc, item);
    for (nb::handle hook : options.hooks) hook(wire, output);
  });
  process_analytics(response, output, options);
}

nb::object process_standard_output(const DocRef& doc, Element response,
                                   const OutputOptions& options) {
  raise_for_embedded_error(response);
  static constinit rt::py::Once lm_output{
      [] { return rt::py::lookup("ravu_inference.schema.lm_output.LMOutput"); }};
  nb::object output = lm_output();
  process_output_components(doc, response, output, options);
  return output;
}

}  // namespace inference::lm_invoker::openai
