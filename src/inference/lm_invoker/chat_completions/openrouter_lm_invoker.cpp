// ravu_inference.lm_invoker.openrouter_lm_invoker: the Chat Completions invoker for
// OpenRouter, with provider routing preferences, its web search server tool and
// citations from annotations.
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/chat_completions/chat_family.h"
#include "inference/lm_invoker/chat_completions/schema/openrouter.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::openrouter {
namespace {

using namespace chat_family;
using providers::checked;
using providers::JsonType;

// Builds a Python class that extends the Chat Completions invoker with a routing object, a
// server-side web search tool and citations read from annotations. Construction stores the routing
// preferences first and then runs the shared setup, whose configuration step calls back into the
// override here. That override takes the parent's result and merges the native tools and the
// routing into it. For a response, the citation hook walks its choices and hands the collected
// chunks to the output in one call.
constexpr const char* kModule = "ravu_inference.lm_invoker.openrouter_lm_invoker";
constexpr const char* kDefaultUrl = "https://openrouter.ai/api/v1";

// Set by define_invoker and read by build_config to start the super lookup just above this class.
// The type of `self` would not do: in a subclass it would find build_config again and recurse.
rt::py::Immortal g_class;

using rt::py::get;

using params::Shared;

// No content policy: the routing service applies its own.
constexpr auto kInit = params::signature<params::bit(Shared::content_policy)>(
    std::to_array({params::required("model_name"), params::none("api_key"),
                   params::none("provider"), params::none("model_kwargs")}),
    std::to_array({params::after(Shared::client_config, params::off("include_raw_response"))}));

void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object provider, nb::object model_kwargs, nb::object include_raw_response) {
  static constinit rt::py::Once provider_config{[] {
    return rt::py::lookup("ravu_inference.utils.openrouter.build_openrouter_provider_config");
  }};
  // The key is resolved before anything is set on `self`, so a missing key fails with no state
  // written.
  nb::object key = resolve_api_key(api_key, "OPENROUTER_API_KEY");
  // Read by _build_config, which the shared construction step runs.
  self.attr("provider_config") = provider_config(provider);
  init_shared(self, provider_model_id("OPENROUTER", model_name), args, include_raw_response);
  register_client(self, model_kwargs, key, module_setting(kModule, "OPENROUTER_URL"));
}

void build_config(nb::handle self) {
  // The parent's step has to run first, since it puts the dict in place that is then edited;
  // entries written before it would be lost with the old dict.
  rt::py::super(g_class.get(), self).attr("_build_config")();
  nb::dict config = nb::borrow<nb::dict>(get(self, "_builtin_config"));

  nb::object native = get(self, "native_tools");
  if (!empty(native)) {
    // Entries already under "tools" keep their order and come first: two function tools and one
    // native tool give a list of three. The new list leaves the parent's list object unchanged.
    nb::str tools_key = text(key::TOOLS);
    nb::list tools;
    if (config.contains(tools_key))
      for (nb::handle tool : nb::object(config[tools_key])) tools.append(tool);
    // Fetched through `self`, so an override of _format_native_tool in a subclass is used.
    nb::object format = get(self, "_format_native_tool");
    for (nb::handle tool : native) tools.append(format(tool));
    config[tools_key] = tools;
  }

  nb::object routing = get(self, "provider_config");
  // None and an empty mapping both leave the request without a "provider" entry.
  if (!routing.is_none() && is_mapping(routing) && truthy(routing)) {
    // A copy: an "extra_body" of the thinking options keeps its own entries unchanged.
    nb::str extra_key = text(key::EXTRA_BODY);
    nb::dict body;
    if (config.contains(extra_key)) body.update(nb::object(config[extra_key]));
    // The routing is written last and so replaces a "provider" entry already there: {"a": 1} with
    // routing {"order": ["x"]} becomes {"a": 1, "provider": {"order": ["x"]}}.
    body[text(key::PROVIDER)] = routing;
    config[extra_key] = body;
  }
}

// The type is fixed and the tool's own type is not read, which holds only while WEB_SEARCH is the
// one native tool the class supports. Without kwargs the entry is just {"type":
// "openrouter:web_search"}.
nb::dict format_native_tool(nb::handle tool) {
  nb::dict entry;
  entry[text(key::TYPE)] = text(input_type::WEB_SEARCH);
  nb::object kwargs = tool.attr("kwargs");
  if (!empty(kwargs)) entry[text(key::PARAMETERS)] = kwargs;
  return entry;
}

void process_citations(nb::handle, nb::handle response, nb::handle output) {
  static constinit rt::py::Once chunk{[] { return rt::py::lookup("ravu_core.Chunk"); }};
  nb::object choices = field(response, "choices");
  if (empty(choices)) return;
  nb::list citations;
  for (nb::handle choice : choices) {
    // A choice with no message is read as a streamed piece, through its delta, and the path used
    // in the checks follows that choice.
    nb::object item = field(choice, key::MESSAGE);
    const bool whole = !item.is_none();
    if (!whole) item = field(choice, key::DELTA);
    const char* path = whole ? "choices.message.annotations" : "choices.delta.annotations";
    nb::object annotations = checked(field(item, key::ANNOTATIONS), JsonType::Array, path);
    // Skips this choice only; later choices can still add citations.
    if (empty(annotations)) continue;
    for (nb::handle annotation : annotations) {
      // An annotation of another type is the provider's fault, never passed over.
      checked(annotation, JsonType::Object, path, true);
      nb::object value = nb::borrow(annotation);
      // Library records become plain dicts here, so the type lookup and the chunk metadata work on
      // a mapping in both cases.
      if (nb::hasattr(annotation, "model_dump")) value = annotation.attr("model_dump")();
      if (!is_mapping(value)) continue;
      nb::object type = checked(value.attr("get")(text(key::TYPE)), JsonType::Text,
                                whole ? "choices.message.annotations.type" : "choices.delta.annotations.type");
      // The chunk's content is the annotation's type, not the cited text; the whole annotation
      // travels as metadata.
      citations.append(chunk(nb::arg("content") = type, nb::arg("metadata") = value));
    }
  }
  if (PyList_GET_SIZE(citations.ptr())) output.attr("add_citation")(citations);
}

}  // namespace

void define_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the OpenRouter LM invoker.");
  m.attr("OPENROUTER_URL") = kDefaultUrl;
  rt::py::ClassBuilder b = subclass(
      "OpenRouterLMInvoker", kModule,
      "An invoker of language models routed by OpenRouter to one of its upstream providers.\n\n"
      "Routing preferences travel as the request's \"provider\" object; the web search "
      "native tool is OpenRouter's server tool, and its annotations become citations.");
  nb::set native;
  native.add(rt::py::lookup("ravu_inference.schema.NativeToolType").attr("WEB_SEARCH"));
  // The base's _build_tools reads this set from the class and refuses a native tool of another
  // type with a ValueError.
  b.attr("_supported_native_tools", native);
  params::define_init<kInit, &init>(
      b, "Builds the invoker; the key comes from `api_key` or `OPENROUTER_API_KEY`. "
         "`provider` is one provider name, an ordered list of names, or a mapping of "
         "routing preferences.");
  init_types(b, {{"provider", "str | list[str] | Mapping[str, Any] | None"}});
  b.method("_build_config", &build_config, nb::arg("self"));
  b.staticmethod("_format_native_tool", &format_native_tool, nb::arg("tool"));
  b.method("_process_citations", &process_citations, nb::arg("self"), nb::arg("response"),
           nb::arg("output"));
  // Stored before the class is published in the module, so an invoker made from there finds
  // g_class set.
  g_class = b.build();
  m.attr("OpenRouterLMInvoker") = g_class.get();
  rt::py::set_all(m, {"OpenRouterLMInvoker"});
}

}  // namespace inference::lm_invoker::openrouter
