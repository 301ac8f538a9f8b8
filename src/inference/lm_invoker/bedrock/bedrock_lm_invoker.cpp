// ravu_inference.lm_invoker.bedrock_lm_invoker: the class, its construction, and the
// request pieces: tools or a forced schema tool, the system prompt, messages and blocks.
#include "inference/lm_invoker/bedrock/bedrock_lm_invoker.h"

#include <string>

#include "inference/lm_invoker/content_parts.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/modules.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/lm_invoker/shared_params.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::bedrock {

// Builds a dict with a single entry, the shape Converse uses to tag a value with its type:
// one("document", body) gives {"document": body}. Calls nest for deeper tags.
nb::dict one(std::string_view k, nb::handle v) {
  nb::dict d;
  d[text(k)] = v;
  return d;
}

// Stores the session and the client's named arguments on the invoker without opening a client;
// open_client does that later from these two attributes.
void keep_session(nb::handle self, nb::handle access_key_id, nb::handle secret_access_key,
                  nb::handle region_name, nb::handle model_kwargs) {
  static constinit rt::py::Once session{
      [] { return rt::py::lookup("ravu_inference._providers.bedrock.Session"); }};
  self.attr("session") = session(nb::arg("aws_access_key_id") = access_key_id,
                                 nb::arg("aws_secret_access_key") = secret_access_key);
  // A copy: the caller's mapping stays as it was, and no two invokers share one.
  nb::dict kwargs;
  if (!model_kwargs.is_none()) {
    if (!is_mapping(model_kwargs)) rt::py::raise_type_error("model_kwargs must be a mapping");
    kwargs.update(model_kwargs);
  }
  // Set after the caller's mapping is copied in, so these two win: model_kwargs of {"region_name":
  // "eu-west-1"} with a region_name of "us-east-1" ends as "us-east-1".
  kwargs["service_name"] = "bedrock-runtime";
  kwargs["region_name"] = region_name;
  self.attr("client_kwargs") = kwargs;
}

// The arguments are copied into a fresh dict for each call, so the stored `client_kwargs` are not
// the dict handed on. Both attributes are read at call time, so a change to them affects the next
// client.
nb::object open_client(nb::handle self) {
  nb::dict kwargs;
  kwargs.update(get(self, "client_kwargs"));
  return call_kwargs(get(self, "session").attr("client"), kwargs);
}

namespace {

// Set by define_class and read by process_input, so it must be filled before an invoker is used.
rt::py::Immortal g_class;

// --- construction --------------------------------------------------------------------

constexpr auto kInit = params::signature<params::bit(params::Shared::thinking)>(
    std::to_array({params::required("model_name"), params::none("access_key_id"),
                   params::none("secret_access_key"), params::text("region_name", "us-east-1"),
                   params::none("model_kwargs")}));

// The base constructor runs first, so nothing it calls can rely on `session` or `client_kwargs`.
// The credentials, region and model_kwargs go only to keep_session.
void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object access_key_id,
          nb::object secret_access_key, nb::object region_name, nb::object model_kwargs) {
  base_invoker_class().attr("__init__")(
      self, **args.kwargs(provider_model_id("BEDROCK", model_name)));
  keep_session(self, access_key_id, secret_access_key, region_name, model_kwargs);
}

// --- built-in configuration ----------------------------------------------------------

bool has_schema(nb::handle schema) { return !schema.is_none() && truthy(schema); }

// Built in a local and assigned only when complete, so a failing rebuild leaves the
// invoker as it was.
void build_config(nb::handle self) {
  nb::object tools = get(self, "tools");
  nb::object schema = get(self, "response_schema");
  // Both would fill the same tool configuration entry, so the conflict is raised before anything
  // is formatted.
  if (has_schema(schema) && nb::len(tools) > 0)
    rt::py::raise_value_error("The `response_schema` parameter is not compatible with `tools`.");
  nb::dict config;
  // Taken from the instance, so a subclass's override formats the caller's tools and the schema
  // tool alike.
  nb::object format_tool = get(self, "_format_tool");
  nb::list formatted;
  for (nb::handle tool : tools) formatted.append(format_tool(tool));
  // Without tools or a schema the entry is left out altogether, and process_input then finds
  // nothing to merge.
  if (nb::len(formatted) > 0) config[text(key::TOOL_CONFIG)] = one(key::TOOLS, formatted);
  if (has_schema(schema)) {
    nb::object tool = get(self, "_create_response_schema_tool")(schema);
    nb::list only;
    only.append(format_tool(tool));
    nb::dict tool_config = one(key::TOOLS, only);
    // Structured output is a forced tool call: the schema becomes the only tool, and the choice
    // names it, so the model answers with arguments in that shape.
    tool_config[text(key::TOOL_CHOICE)] = one(key::TOOL, one(key::NAME, tool.attr("name")));
    config[text(key::TOOL_CONFIG)] = tool_config;
  }
  self.attr("_builtin_config") = config;
}

// A caller's "toolConfig" is laid over the built one member by member, so choosing a
// tool keeps the invoker's tools; the caller's "tools", when given, still replace them.
// The core's warning about keys that replace built ones has already been given.
nb::object process_input(nb::handle self, nb::object messages, nb::object config) {
  static constinit rt::py::Once super{[] { return rt::py::lookup("builtins.super"); }};
  // The class is named explicitly instead of taken from the instance: for a subclass instance, the
  // instance's own type would lead back to this method and recurse.
  nb::object processed = super(g_class.get(), self).attr("_process_input")(messages, config);
  nb::object built = nb::borrow<nb::dict>(get(self, "_builtin_config")).get(text(key::TOOL_CONFIG), nb::none());
  nb::object runtime = processed[1];
  if (built.is_none() || !PyDict_Check(runtime.ptr())) return processed;
  nb::dict runtime_config = nb::borrow<nb::dict>(runtime);
  nb::object given = runtime_config.get(text(key::TOOL_CONFIG), nb::none());
  // The same object means the built configuration came through unchanged, so there is nothing to
  // overlay. A value that is not a mapping is passed on as given.
  if (given.is(built) || !is_mapping(given) || !is_mapping(built)) return processed;
  // A fresh dict, because the built one is shared by all calls on this invoker and the given one
  // may belong to the caller.
  nb::dict merged;
  merged.update(built);
  merged.update(given);
  // `runtime_config` refers to the same dict as processed[1], so this write shows in the returned
  // value.
  runtime_config[text(key::TOOL_CONFIG)] = merged;
  return processed;
}

nb::dict format_tool(nb::handle, nb::handle tool) {
  nb::dict described;
  described[text(key::NAME)] = tool.attr("name");
  described[text(key::DESCRIPTION)] = tool.attr("description");
  described[text(key::INPUT_SCHEMA)] = one(key::JSON, tool.attr("input_schema"));
  return one(key::TOOL_SPEC, described);
}

// --- messages ------------------------------------------------------------------------

nb::tuple handle_system_message(nb::handle self, nb::object messages) {
  nb::object separated = get(self, "_separate_system_message")(messages);
  nb::object prompt = separated[1];
  nb::dict system;
  // A missing or empty prompt gives an empty dict, so no system entry is sent.
  if (!prompt.is_none() && truthy(prompt)) {
    nb::list entries;
    entries.append(one(key::TEXT, prompt));
    system[text(key::SYSTEM)] = entries;
  }
  return nb::make_tuple(separated[0], system);
}

nb::list format_messages(nb::handle self, nb::object messages) {
  // Merging comes first so that neighbouring tool results end up as blocks of one message; each
  // message left then becomes one entry.
  nb::object merged = get(self, "_merge_adjacent_tool_result_messages")(messages);
  nb::object parse = get(self, "_parse_content");
  nb::list out;
  for (nb::handle message : merged) {
    nb::list blocks;
    for (nb::handle content : message.attr("contents")) blocks.append(parse(content));
    nb::dict m;
    m[text(key::ROLE)] = nb::str(message.attr("role"));
    m[text(key::CONTENT)] = blocks;
    out.append(m);
  }
  return out;
}

// Further named arguments are accepted and ignored.
nb::dict parse_text(nb::handle content, nb::kwargs) { return one(input_type::TEXT, content); }

// Converse names image formats by MIME subtype (a JPEG's extension "jpg" is refused)
// and a 3GPP video "three_gp"; other videos and documents by their extension.
nb::object block_format(std::string_view major, nb::handle content) {
  if (major == "image") {
    std::string mime = rt::py::str(content.attr("mime_type"));
    // "image/jpeg" gives "jpeg". Without a slash, find returns npos, adding one wraps to 0, and
    // the whole string is kept.
    return text(std::string_view(mime).substr(mime.find('/') + 1));
  }
  nb::object extension = content.attr("extension");
  // Applies to videos only: a video's "3gp" becomes "three_gp" and its "mp4" stays "mp4". A
  // missing extension is returned as None.
  if (major == "video" && !extension.is_none() && rt::py::str(extension) == "3gp") return nb::str("three_gp");
  return extension;
}

nb::dict parse_attachment(nb::handle content) {
  std::string major = mime_major_type(content);
  nb::dict body;
  body[text(key::FORMAT)] = block_format(major, content);
  body[text(key::SOURCE)] = one(key::BYTES, content.attr("data"));
  // The major type doubles as the block's tag. Images and videos carry no name and leave here;
  // every other type goes on as a document.
  if (major == "image" || major == "video") return one(major, body);
  nb::object name = content.attr("filename");
  nb::object rules = nb::module_::import_(kModule).attr("FILENAME_SANITIZATION_REGEX");
  // The rules run in order, each on the previous one's result: "my_report (v2).pdf" becomes
  // "my-report -v2--pdf", then "my-report -v2-pdf". They are read from the module at each call, so
  // replacing the list there takes effect.
  for (nb::handle rule : rules) name = nb::borrow(rule)[0].attr("sub")(nb::borrow(rule)[1], name);
  body[text(key::NAME)] = name;
  return one("document", body);
}

nb::dict parse_tool_call(nb::handle content) {
  nb::dict use;
  use[text(key::TOOL_USE_ID)] = content.attr("id");
  use[text(key::NAME)] = content.attr("name");
  // The arguments go in as the object they are, not as JSON text.
  use[text(key::INPUT)] = content.attr("args");
  return one(input_type::TOOL_USE, use);
}

nb::dict parse_tool_result(nb::handle content) {
  nb::dict result;
  // The same id as in the tool call's block, which is how the model pairs a result with its call.
  result[text(key::TOOL_USE_ID)] = content.attr("id");
  nb::list blocks;
  blocks.append(one(key::TEXT, content.attr("output")));
  result[text(key::CONTENT)] = blocks;
  return one(input_type::TOOL_RESULT, result);
}

void define_class(nb::module_& m) {
  nb::object base = rt::py::lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("BedrockLMInvoker", kModule);
  b.doc("A language model invoker to interact with AWS Bedrock language models.\n\n"
        "Features: basic invocation, streaming output, message roles, multimodal input "
        "(text, document, image, video), structured output, tool calling, output analytics, "
        "retry and timeout, input and output transformers.\n\n"
        "Attributes: model_id, model_provider, model_name, session (the Bedrock client "
        "session), client_kwargs (the named arguments of the Bedrock client), default_config, "
        "tools, response_schema, output_analytics, retry_config, input_transformers, "
        "output_transformers, client_config, content_policy.");
  b.base(base);
  // Python requires a class's metaclass to fit those of its bases, so the base's own type is used.
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("_supported_attachments", attachment_types({"DOCUMENT", "IMAGE", "VIDEO"}));

  params::define_init<kInit, &init>(
      b, "Builds the invoker for the Bedrock model `model_name` in `region_name`.");
  init_types(b, {{"access_key_id", "str | None"},
                 {"secret_access_key", "str | None"},
                 {"region_name", "str"}});
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_process_input", &process_input, nb::arg("self"), nb::arg("messages").none(),
           nb::arg("config").none());
  add_call_members(b);
  b.method("_handle_system_message", &handle_system_message, nb::arg("self"), nb::arg("messages"));
  b.method("_format_messages", &format_messages, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_attachment", &parse_attachment, nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.staticmethod("_parse_text", &parse_text, nb::arg("content").none(), nb::arg("kwargs"));
  // The call hooks are initialised from the finished class, so the build must come first.
  g_class = b.build();
  init_call_hooks(g_class.get());
  m.attr("BedrockLMInvoker") = g_class.get();
}

}  // namespace

void init_modules() {
  init_schema_module();
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with AWS Bedrock language models.");
  nb::object compile = rt::py::lookup("re.compile");
  nb::list rules;
  // The order matters: the first pattern turns each character other than ASCII letters, digits,
  // whitespace and hyphens into a hyphen, which can create the runs the second one collapses. The
  // third makes any run of whitespace a single space.
  for (auto [pattern, replacement] : {std::pair{R"([^a-zA-Z0-9\s-])", "-"}, {"-+", "-"}, {R"(\s+)", " "}})
    rules.append(nb::make_tuple(compile(pattern), replacement));
  m.attr("FILENAME_SANITIZATION_REGEX") = rules;
  rt::py::module_types(m, {{"FILENAME_SANITIZATION_REGEX", "list[tuple[re.Pattern[str], str]]"}});
  define_class(m);
  rt::py::set_all(m, {"FILENAME_SANITIZATION_REGEX", "BedrockLMInvoker"});
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  // The package exposes the same class object, not a second class.
  pkg.attr("BedrockLMInvoker") = g_class.get();
}

}  // namespace inference::lm_invoker::bedrock
