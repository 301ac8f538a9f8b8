// ravu_inference.dm_invoker.openrouter_dm_invoker: TypeSafe decision models on OpenRouter,
// through our TypeSafe client pointed at OpenRouter: routing preferences and every request
// option travel in the request body's extra fields, inline images as image parts.
#include <string>
#include <vector>

#include "inference/dm_invoker/invoker.h"
#include "inference/invoker_support.h"
#include "inference/dm_invoker/modules.h"
#include "inference/dm_invoker/schema/openrouter.h"
#include "inference/dm_invoker/typesafe/typesafe_dm_invoker.h"
#include "inference/lm_invoker/provider.h"
#include "inference/schema/dm_value.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker::openrouter {
namespace {

using client_management::truthy;
using invoker::is_instance;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::Immortal;

// Defines a Python invoker class that sends decision requests to OpenRouter by reusing the
// TypeSafe invoker it derives from. Construction resolves the key, stores the routing preferences,
// runs the common base constructor and then fixes the client's arguments, in that order. On a
// call, invoke wraps the hyperparameters in a copy of the input and hands it to the parent's
// _invoke, which comes back through self for _format_state. States are rebuilt there from dicts,
// lists, texts and image parts. The class must be built before use, since build_config and invoke
// find their parent through g_class.
constexpr const char* kModule = "ravu_inference.dm_invoker.openrouter_dm_invoker";

Immortal g_class;

struct Types {
  Immortal attachment = rt::py::lookup("ravu_inference.schema.Attachment");
  Immortal provider_config = rt::py::lookup("ravu_inference.utils.openrouter.build_openrouter_provider_config");
};
const Types& types() {
  static constinit rt::py::OnceValue<Types> t{[] { return Types{}; }};
  return *t;
}

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object provider,
          nb::object default_hyperparameters, nb::object retry_config, nb::object client_config,
          nb::object model_kwargs) {
  nb::object env = lm_invoker::module_setting(kModule, "OPENROUTER_API_KEY_ENV_VAR");
  nb::object key = lm_invoker::resolve_api_key(api_key, rt::py::str(env).c_str());
  // Read by _build_config, which the base constructor calls.
  self.attr("provider_config") = types().provider_config(provider);
  nb::object id = lm_invoker::provider_model_id("OPENROUTER", model_name);
  // Calls the common base constructor directly and skips the TypeSafe one, which would resolve the
  // TypeSafe key and point the client at the TypeSafe address.
  base_dm_invoker_class().attr("__init__")(self, nb::arg("model_id") = id,
                                           nb::arg("default_hyperparameters") = default_hyperparameters,
                                           nb::arg("retry_config") = retry_config,
                                           nb::arg("client_config") = client_config);
  // Comes after the base constructor because it reads retry_config from self. The model name goes
  // in as given, not as the model id.
  typesafe::set_client_kwargs(self, key, lm_invoker::module_setting(kModule, "TYPESAFE_OPENROUTER_BASE_URL"),
                              model_name, model_kwargs);
}

void build_config(nb::handle self) {
  rt::py::super(g_class.get(), self).attr("_build_config")();
  nb::object provider = get(self, "provider_config");
  // With no preferences the key is left out altogether, so the built-in configuration stays the
  // empty dict the parent just made.
  if (!provider.is_none()) get(self, "_builtin_config")[key::PROVIDER] = provider;
}

Task<nb::object> invoke(nb::object self, nb::object dm_input) {
  nb::object options = get(dm_input, "hyperparameters");
  nb::dict forwarded, update;
  // The parent spreads hyperparameters into keyword arguments, so one extra_body key wraps them
  // all: {"temperature": 0} reaches system_one as extra_body={"temperature": 0}. None or an empty
  // mapping becomes extra_body=None.
  forwarded[key::EXTRA_BODY] = options.is_none() || !truthy(options) ? nb::object(nb::none()) : options;
  update["hyperparameters"] = forwarded;
  nb::object copy = dm_input.attr("model_copy")(nb::arg("update") = update);
  nb::object pending = rt::py::super(g_class.get(), self).attr("_invoke")(copy);
  co_return co_await await_py(pending);
}

nb::object format_text(nb::object content) { return content; }

// An image becomes {"type": "image_url", "image_url": {"url": ...}}, with the picture itself
// inline in the data URL.
nb::object format_attachment(nb::handle content) {
  nb::dict url, part;
  url[key::URL] = get(content, "to_data_url")();
  part[key::TYPE] = input_type::IMAGE_URL;
  part[key::IMAGE_URL] = url;
  return part;
}

// Mappings keep their keys and order, other sequences become lists, texts and attachments
// take their parts; the walk keeps its own stack, bounded by the decision records' depth.
nb::object serialize_state(nb::handle cls, nb::object value) {
  nb::object format_text_fn = cls.attr("_format_text"), format_attachment_fn = cls.attr("_format_attachment");
  struct Frame {
    nb::object items;  // iterator over the source's items (mapping) or elements
    nb::object out;    // the dict or list being filled
    bool mapping;
  };
  std::vector<Frame> stack;
  // Turns one value into its output. A container comes back empty with a frame pushed for it, and
  // the main loop fills it later. Text is tested before sequences, since a str is itself a
  // sequence and would be taken apart into characters.
  auto convert = [&](nb::handle v) -> nb::object {
    if (PyUnicode_Check(v.ptr())) return format_text_fn(v);
    if (is_scalar(v)) return nb::borrow(v);
    if (is_instance(v, types().attachment.get())) return format_attachment_fn(v);
    bool mapping = rt::py::is_mapping(v);
    if (!mapping && !is_sequence(v)) return nb::borrow(v);
    // The stack size is the number of open containers around v: 0 for the root, 1 for a container
    // directly inside it. The check gets the whole root value, not just v.
    if (static_cast<int>(stack.size()) >= schema::kMaxDMValueDepth) schema::check_dm_value_depth(nb::none(), value);
    nb::object out = mapping ? nb::object(nb::dict()) : nb::object(nb::list());
    stack.push_back({nb::iter(mapping ? nb::borrow(v).attr("items")() : nb::borrow(v)), out, mapping});
    return out;
  };
  nb::object root = convert(value);
  while (!stack.empty()) {
    // Null means either the end or an error, so the pending exception is checked before the frame
    // is popped.
    PyObject* next = PyIter_Next(stack.back().items.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw nb::python_error();
      stack.pop_back();
      continue;
    }
    nb::object item = nb::steal(next);
    // Takes its own reference, because convert may push a frame, which can move the vector's
    // storage and changes what back() names.
    nb::object out = stack.back().out;
    if (stack.back().mapping) {
      nb::object k = item[0];
      // The child is attached while still empty: for {"a": ["x"]} the dict gets "a" with an empty
      // list, and the next round adds "x" to that same list.
      out[k] = convert(item[1]);
    } else {
      nb::borrow<nb::list>(out).append(convert(item));
    }
  }
  return root;
}

nb::object format_state(nb::handle self, nb::object state) {
  // A lone image is wrapped in a list of one part; an image nested in a state stays a bare part in
  // its place.
  if (is_instance(state, types().attachment.get())) {
    nb::list one;
    one.append(get(self, "_format_attachment")(state));
    return one;
  }
  return get(self, "_serialize_state")(state);
}

}  // namespace

void init_openrouter_dm_invoker() {
  typesafe::init_typesafe_dm_invoker();  // its base
  nb::module_ m = rt::py::define_module(kModule, "Defines the OpenRouter decision model invoker.");
  m.attr("OPENROUTER_API_KEY_ENV_VAR") = "OPENROUTER_API_KEY";
  m.attr("TYPESAFE_OPENROUTER_BASE_URL") = "https://openrouter.ai/api";
  nb::handle base = typesafe::typesafe_invoker_class();
  rt::py::ClassBuilder b("OpenRouterDMInvoker", kModule);
  b.doc("[BETA] A decision model invoker for TypeSafe decision models hosted on OpenRouter.\n\n"
        "Supports text, inline image and ordered text-and-image states; noul, choice and score "
        "questions; OpenRouter provider routing preferences; retries and time limits through the "
        "invoker's retry configuration; ephemeral or persistent clients through `ClientConfig`.\n\n"
        "Attributes:\n"
        "    provider_config (dict[str, Any] | None): The OpenRouter provider routing preferences.\n"
        "    client_kwargs (dict[str, Any]): The arguments every TypeSafe client is built with.");
  b.base(base);
  // Python demands that a class's metaclass fit that of its base, so the base's own is taken over.
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("model_provider", rt::py::lookup("ravu_inference.schema.ModelProvider").attr("OPENROUTER"));
  b.attr("_supported_state_attachments", lm_invoker::attachment_types({"IMAGE"}));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"), none("provider"),
           none("default_hyperparameters"), none("retry_config"), none("client_config"), none("model_kwargs"),
           "Builds the invoker; `provider` is a provider name, an ordered list of names or OpenRouter's "
           "provider preference object.");
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("dm_input"));
  b.method("_format_state", &format_state, nb::arg("self"), nb::arg("state").none());
  b.classmethod("_serialize_state", &serialize_state, nb::arg("cls"), nb::arg("value").none());
  b.staticmethod("_format_text", &format_text, nb::arg("content"));
  b.staticmethod("_format_attachment", &format_attachment, nb::arg("content"));
  annotate_members(b, {{"provider", "str | list[str] | Mapping[str, Any] | None"}});
  g_class = b.build();
  m.attr("OpenRouterDMInvoker") = g_class.get();
  rt::py::set_all(m, {"OpenRouterDMInvoker"});
}

}  // namespace inference::dm_invoker::openrouter
