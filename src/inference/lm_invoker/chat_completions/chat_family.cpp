// Construction steps and record readers shared by the invokers built on the Chat
// Completions invoker, and the registration of their modules.
#include "inference/lm_invoker/chat_completions/chat_family.h"

#include <cstdlib>

#include "inference/lm_invoker/chat_completions/openai_chat_completions_lm_invoker.h"
#include "inference/lm_invoker/chat_completions/schema/deepseek.h"
#include "inference/lm_invoker/chat_completions/schema/openai_chat_completions.h"
#include "inference/lm_invoker/chat_completions/schema/openrouter.h"
#include "inference/modules.h"
#include "inference/observability/vocabulary.h"
#include "inference/providers.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker {
// The subclasses, each in a module of its own: <ns>::define_invoker() makes
// ravu_inference.lm_invoker.<module> (the `chat` facet of the provider table).
#define CHAT(M, tag, ...) RAVU_CAT(DECLARE_, tag)(__VA_ARGS__)
#define DECLARE_subclass(ns) namespace ns { void define_invoker(); }
#define DECLARE_shortcut(url, env)
#define PROVIDER(M, V, id, lm, chat, ...) RAVU_FACET(CHAT, chat, M)
#include "inference/providers.def"
#undef PROVIDER
#undef DECLARE_shortcut
#undef DECLARE_subclass
#undef CHAT

}  // namespace inference::lm_invoker

namespace inference::lm_invoker::chat_family {

nb::handle parent_class() { return openai_chat_completions::invoker_class(); }

void derive(rt::py::ClassBuilder& b) {
  b.base(parent_class());
  b.metaclass(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(parent_class().ptr()))));
}

rt::py::ClassBuilder subclass(const char* name, const char* module, const char* doc) {
  rt::py::ClassBuilder b(name, module);
  b.doc(doc);
  derive(b);
  return b;
}

void init_shared(nb::handle self, nb::handle model_id, const params::SharedArgs& args,
                 nb::handle include_raw_response) {
  nb::dict kwargs = args.kwargs(model_id);
  if (include_raw_response.is_valid()) kwargs["include_raw_response"] = include_raw_response;
  nb::getattr(self, interned("_init_shared_attributes"))(**kwargs);
}

void register_client(nb::handle self, nb::handle model_kwargs, nb::handle api_key,
                     nb::handle base_url) {
  openai_chat_completions::set_client_kwargs(self, model_kwargs, api_key, base_url);
  nb::getattr(self, interned("_register_client"))();
}

void init_modules() {
  deepseek::init_schema_module();
  openrouter::init_schema_module();
  // The subclasses, then the package exports them beside the base (its export list is
  // completed once every invoker module exists).
#define CHAT(M, V, tag, ...) RAVU_CAT(DEFINE_, tag)(__VA_ARGS__)
#define DEFINE_subclass(ns) ns::define_invoker();
#define DEFINE_shortcut(url, env)
#define PROVIDER(M, V, id, lm, chat, ...) RAVU_FACET(CHAT, chat, M, V)
#include "inference/providers.def"
#undef PROVIDER
#undef DEFINE_shortcut
#undef DEFINE_subclass
#undef CHAT

  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  auto exported = [&](const char* module, const char* name) {
    pkg.attr(name) = rt::py::import((std::string("ravu_inference.lm_invoker.") + module).c_str()).attr(name);
  };
#define CHAT(lm, tag, ...) RAVU_CAT(EXPORT_, tag)(lm)
#define EXPORT_subclass(lm) EXPORT lm
#define EXPORT_shortcut(lm)
#define EXPORT(module, Class) exported(#module, #Class);
#define PROVIDER(M, V, id, lm, chat, ...) RAVU_FACET(CHAT, chat, lm)
#include "inference/providers.def"
#undef PROVIDER
#undef EXPORT
#undef EXPORT_shortcut
#undef EXPORT_subclass
#undef CHAT
}

}  // namespace inference::lm_invoker::chat_family
