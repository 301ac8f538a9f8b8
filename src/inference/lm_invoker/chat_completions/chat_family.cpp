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
#include "rt/py/module_tree.h"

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
  deepseek::define_invoker();
  sea_lion::define_invoker();
  openrouter::define_invoker();
  litellm::define_invoker();

  // The package exports the provider invokers beside the base (its export list is
  // completed once every invoker module exists).
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  for (auto [module, name] : {std::pair{"deepseek_lm_invoker", "DeepSeekLMInvoker"},
                              std::pair{"litellm_lm_invoker", "LiteLLMLMInvoker"},
                              std::pair{"openrouter_lm_invoker", "OpenRouterLMInvoker"},
                              std::pair{"sea_lion_lm_invoker", "SeaLionLMInvoker"}})
    pkg.attr(name) =
        rt::py::import((std::string("ravu_inference.lm_invoker.") + module).c_str()).attr(name);
}

}  // namespace inference::lm_invoker::chat_family
