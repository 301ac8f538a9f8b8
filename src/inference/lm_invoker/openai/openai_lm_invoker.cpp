// ravu_inference.lm_invoker.openai_lm_invoker: the module tables of the OpenAI
// Responses invoker, and the private engine module that serves it.
#include "inference/lm_invoker/openai/openai_lm_invoker.h"

#include "inference/lm_invoker/openai/schema/openai.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"

namespace inference::lm_invoker::openai {
namespace {

// Builds the Python modules through which callers reach the Responses invoker. `init_modules` sets
// them up in order: the schema, a private engine module whose functions wrap the native parsers,
// then the public module with its lookup tables, hook types and classes. The engine functions turn
// Python values into what the parsers take: an absent option becomes an invalid object or handle,
// and a response becomes an element with the document that owns it. Tables that need record
// classes wait until they are read, while the class exports need their modules defined first.
constexpr const char* kModule = "ravu_inference.lm_invoker.openai_lm_invoker";
constexpr const char* kEngine = "ravu_inference.lm_invoker._openai_responses";

// Each value is the attribute `factory` of an event class, resolved here and not at dispatch: with
// "start", the entry for TEXT_ADDED holds ResponseEvent.start. A type listed twice would keep its
// last class.
nb::dict event_map(std::initializer_list<std::pair<std::string_view, const char*>> entries,
                   const char* factory) {
  nb::dict d;
  for (auto& [type, cls] : entries)
    d[text(type)] = rt::py::lookup(std::string("ravu_inference.schema.events.") + cls).attr(factory);
  return d;
}

void build_record_tables(nb::module_& m) {
  m.attr("STREAM_DATA_START_TYPE_MAP") =
      event_map({{output_type::TEXT_ADDED, "ResponseEvent"},
                 {output_type::REASONING_ADDED, "ThinkingEvent"},
                 {output_type::CODE_INTERPRETER_CALL_IN_PROGRESS, "CodeEvent"}},
                "start");
  m.attr("STREAM_DATA_CONTENT_TYPE_MAP") =
      event_map({{output_type::TEXT_DELTA, "ResponseEvent"},
                 {output_type::REASONING_DELTA, "ThinkingEvent"},
                 {output_type::CODE_INTERPRETER_CALL_DELTA, "CodeEvent"}},
                "content");
  m.attr("STREAM_DATA_END_TYPE_MAP") =
      event_map({{output_type::TEXT_DONE, "ResponseEvent"},
                 {output_type::REASONING_DONE, "ThinkingEvent"},
                 {output_type::CODE_INTERPRETER_CALL_DONE, "CodeEvent"}},
                "end");
  nb::object callable = rt::py::lookup("collections.abc.Callable");
  // Callable is subscripted with a list of argument types and a result type, which gives
  // Callable[[Any, LMOutput], None].
  nb::list params;
  params.append(rt::py::typing::any());
  params.append(rt::py::lookup("ravu_inference.schema.lm_output.LMOutput"));
  m.attr("OutputHooks") = callable[nb::make_tuple(params, nb::none())];
}

bool is_assistant(nb::handle role) {
  static constinit rt::py::Once assistant{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.MessageRole").attr("ASSISTANT"));
  }};
  // The comparison can run Python code and fail; -1 means an exception is already set, which is
  // rethrown instead of being read as "not equal".
  int eq = PyObject_RichCompareBool(role.ptr(), assistant.ptr(), Py_EQ);
  if (eq < 0) throw nb::python_error();
  return eq == 1;
}

OutputOptions options_of(nb::handle structured, bool tools, bool thinking, nb::handle hooks,
                         nb::handle invoker) {
  // None leaves a member invalid, because OutputOptions marks an absent value that way and would
  // take None for a real one. Borrowed values hold their own references, so a stream can keep the
  // options.
  OutputOptions o;
  if (!invoker.is_none()) o.invoker = nb::borrow(invoker);
  if (!structured.is_none()) o.structured = nb::borrow(structured);
  o.tools = tools;
  o.thinking = thinking;
  if (!hooks.is_none()) o.hooks = nb::borrow(hooks);
  return o;
}

void define_engine() {
  using namespace nb::literals;
  nb::module_ m = rt::py::define_module(kEngine, "The OpenAI Responses engine.");
  m.def("parse_text", [](nb::handle content, nb::handle role) {
        return parse_text(content, !role.is_none() && is_assistant(role));
      }, "content"_a, "role"_a = nb::none());
  m.def("parse_attachment", &parse_attachment, "content"_a);
  m.def("parse_url_attachment", &parse_url_attachment, "content"_a);
  m.def("parse_tool_call", &parse_tool_call, "content"_a);
  m.def("parse_tool_result", &parse_tool_result, "content"_a);
  m.def("parse_thinking", &parse_thinking, "content"_a);
  m.def("format_messages", [](nb::handle messages, nb::handle parse) {
        return format_messages(messages, parse.is_none() ? nb::handle() : parse);
      }, "messages"_a, "parse_content"_a = nb::none(),
      "The input items of `messages`; `parse_content(content, role=...)` formats each content.");
  m.def("process_standard_output",
        [](nb::handle response, nb::handle structured, bool tools, bool thinking, nb::handle hooks,
           nb::handle invoker) {
          // `e` points into the document, so `doc` has to stay in scope until the output is built.
          auto [doc, e] = element_of(response);
          return process_standard_output(doc, e, options_of(structured, tools, thinking, hooks, invoker));
        },
        "response"_a, nb::kw_only(), "structured"_a = nb::none(), "tools"_a = false,
        "thinking"_a = false, "hooks"_a = nb::none(), "invoker"_a = nb::none(),
        "The LMOutput of a complete response (a wire object or a mapping); `invoker`, when "
        "given, is told of members passed over and keeps the answer when usage does not add up.");
  m.def("stream_activity", [](nb::handle item) {
        auto [doc, e] = element_of(item);
        nb::object a = stream_activity(e);
        return a.is_valid() ? a : nb::none();
      }, "item"_a, "The activity a finished output item reports, or None.");
  m.def("replay_stream",
        [](nb::handle events, nb::handle structured, bool tools, bool thinking, nb::handle hooks,
           nb::handle invoker) {
          // One stream object serves the whole loop, since the ids of open blocks carry over from
          // one event to the next.
          ResponseStream stream(options_of(structured, tools, thinking, hooks, invoker));
          nb::list emitted;
          for (nb::handle event : events) {
            auto [doc, e] = element_of(event);
            // The loop binds to a member of the returned step, which keeps the whole temporary
            // alive until the loop ends.
            for (nb::object& out : stream.handle(doc, e).events) emitted.append(out);
          }
          // A replay without a final response, an empty one included, raises in `finish`, and the
          // events gathered so far are not returned.
          return nb::make_tuple(emitted, stream.finish());
        },
        "events"_a, nb::kw_only(), "structured"_a = nb::none(), "tools"_a = false,
        "thinking"_a = false, "hooks"_a = nb::none(), "invoker"_a = nb::none(),
        "Runs the stream handler over events read at once: (emitted events, output).");
}

}  // namespace

void init_modules() {
  init_schema_module();
  define_engine();
  nb::module_ m = rt::py::define_module(kModule, "Defines the OpenAI Responses LM invoker.");
  // The event tables and OutputHooks name record classes: they are made when first read.
  rt::py::defer_module(m, &build_record_tables);
  // The same four pairs are written out in `format_native_tool`, which does not read this dict: a
  // new option needs both places, and changing the dict at run time does not alter requests. For
  // example, AUTH is sent as AUTHORIZATION, while CONNECTOR_ID keeps its name.
  nb::dict mcp_keys;
  mcp_keys[text(key::CONNECTOR_ID)] = text(key::CONNECTOR_ID);
  mcp_keys[text(key::AUTH)] = text(key::AUTHORIZATION);
  mcp_keys[text(key::URL)] = text(key::SERVER_URL);
  mcp_keys[text(key::ALLOWED_TOOLS)] = text(key::ALLOWED_TOOLS);
  m.attr("MCP_TOOL_KEY_MAP") = mcp_keys;
  rt::py::module_types(m, {{"STREAM_DATA_START_TYPE_MAP", "dict[str, Callable[..., BlockBasedEvent]]"},
                             {"STREAM_DATA_CONTENT_TYPE_MAP", "dict[str, Callable[..., BlockBasedEvent]]"},
                             {"STREAM_DATA_END_TYPE_MAP", "dict[str, Callable[..., BlockBasedEvent]]"},
                             {"MCP_TOOL_KEY_MAP", "dict[str, str]"}});

  namespace ty = rt::py::typing;
  nb::object callable = rt::py::lookup("collections.abc.Callable");
  nb::object any = ty::any();
  nb::object none = nb::none();
  auto params = [](nb::handle a, nb::handle b) {
    nb::list l;
    l.append(a);
    l.append(b);
    return l;
  };
  // An output hook returns None, but a streaming hook is awaited, so its type becomes
  // Callable[[Any, OutputTransformerChain], Awaitable[None]].
  nb::object awaitable = rt::py::lookup("collections.abc.Awaitable")[none];
  nb::object chain = rt::py::lookup("ravu_inference.output_transformer.OutputTransformerChain");
  m.attr("StreamingHooks") = callable[nb::make_tuple(params(any, chain), awaitable)];
  // This and `define_azure_invoker` must run before the package exports below: one puts
  // OpenAILMInvoker on `m`, the other creates the module in which the Azure class is looked up.
  define_openai_invoker(m);
  rt::py::set_all(m, {"STREAM_DATA_START_TYPE_MAP", "STREAM_DATA_CONTENT_TYPE_MAP",
                      "STREAM_DATA_END_TYPE_MAP", "MCP_TOOL_KEY_MAP", "OutputHooks",
                      "StreamingHooks", "OpenAILMInvoker"});
  define_azure_invoker();

  // The package exports the provider invokers beside the base.
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  pkg.attr("OpenAILMInvoker") = m.attr("OpenAILMInvoker");
  pkg.attr("AzureOpenAILMInvoker") =
      rt::py::lookup("ravu_inference.lm_invoker.azure_openai_lm_invoker.AzureOpenAILMInvoker");
}

}  // namespace inference::lm_invoker::openai
