// ravu_inference.em_invoker.langchain_em_invoker: any LangChain embeddings object as an
// embedding invoker, the caller's own or one loaded by class path. Each call hands the
// whole list to the model's `aembed_documents`.
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "inference/em_invoker/schema/langchain.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::langchain {
namespace {

using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;
using rt::py::lookup;
namespace key = langchain_schema::key;

// Adapts a LangChain embeddings model to the interface of the base invoker. The constructor
// settles on a model object, either the one passed in or one it loads by class path, derives the
// model id from that object and keeps it in `self.model`; `invoke` reads that attribute again at
// each call. The retry config is built first, because a loaded model receives its time limit as a
// keyword argument. `define_langchain_invoker` binds these functions to the Python class.
constexpr const char* kModule = "ravu_inference.em_invoker.langchain_em_invoker";

// Given: present and, for a text, not empty.
bool is_set(nb::handle v) {
  // Only strings are asked for their truth value, since a model object may define its own length
  // or truth. So "" counts as not given, while an empty container or any other object that is not
  // None counts as given.
  if (v.is_none()) return false;
  if (PyUnicode_Check(v.ptr())) return truthy(v);
  return true;
}

void init(nb::handle self, nb::object model, nb::object model_class_path, nb::object model_name,
          nb::object model_kwargs, nb::object default_hyperparameters, nb::object retry_config,
          nb::object truncation_config, nb::object vector_fuser, nb::object client_config,
          nb::object content_policy) {
  // A given `model` wins and the class path is then not used. Without one, both path and name are
  // needed: a path with an empty name raises here, before anything is loaded.
  if (!is_set(model) && !(is_set(model_class_path) && is_set(model_name)))
    rt::py::raise_value_error(
        "Either `model` or `model_class_path` with `model_name` must be provided.");
  // One resolved config serves both sides: its timeout goes into a loaded model's arguments and
  // the config itself goes to `init_base`.
  nb::object retry = inference::invoker::with_default_timeout(
      nb::getattr(self, interned("_build_retry_config"))(retry_config));
  if (!is_set(model)) {
    // The caller's mapping is copied: one invoker's time limit must not reach another
    // invoker that shares the mapping.
    nb::dict kwargs = options_of(model_kwargs);
    // Set after the copy, so these two entries replace whatever the caller's mapping holds under
    // the same keys. A ready-made model skips this branch and keeps its own settings.
    kwargs[text(key::TIMEOUT)] = retry.attr("timeout");
    kwargs[text(key::MAX_RETRIES)] = lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES");
    model = lookup("ravu_inference.utils.load_langchain_model")(model_class_path, model_name, kwargs);
  }
  // The id is read from the model object even when a class path was given, so both ways of
  // construction end in the same kind of id.
  nb::object data = lookup("ravu_inference.utils.parse_model_data")(model);
  nb::object model_id = lookup("ravu_inference.schema.ModelId")(
      nb::arg("provider") = lookup("ravu_inference.schema.ModelProvider").attr("LANGCHAIN"),
      nb::arg("name") = data["name"], nb::arg("path") = data["path"]);
  self.attr("model") = model;
  init_base(self, model_id, default_hyperparameters, retry, truncation_config, vector_fuser,
            client_config, content_policy);
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  // A fresh dict for each call; with None it stays empty and the model receives the list alone.
  nb::dict kwargs;
  if (!hyperparameters.is_none()) kwargs.update(hyperparameters);
  nb::object embed = nb::getattr(self, "model").attr("aembed_documents");
  co_return co_await await_py(call(embed, nb::make_tuple(content), kwargs));
}

}  // namespace

void define_langchain_invoker() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a module to interact with LangChain embedding models.");
  rt::py::ClassBuilder b = subclass(
      "LangChainEMInvoker", kModule,
      "An invoker of any LangChain `Embeddings` object, given ready-made or loaded by class "
      "path.\n\n"
      "Embeds texts only; each call sends the whole list to the model's `aembed_documents`, "
      "with the call's hyperparameters as keyword arguments.\n\n"
      "Attributes:\n"
      "    model (Embeddings): The LangChain embeddings object.");
  // Makes an argument optional, with None both accepted and the default; `init` reads None as not
  // given.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), none("model"), none("model_class_path"),
           none("model_name"), none("model_kwargs"), none("default_hyperparameters"),
           none("retry_config"), none("truncation_config"), none("vector_fuser"),
           none("client_config"), none("content_policy"),
           "Builds the invoker on `model`, or on the class at `model_class_path` built with "
           "`model_name` and `model_kwargs`, the invoker's time limit and no retries of its "
           "own.");
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "The vectors of the texts, from one `aembed_documents` call.");
  annotate_members(b, {{"model", "langchain_core.embeddings.Embeddings | None"},
                       {"model_class_path", "str | None"},
                       {"model_name", "str | None"}});
  m.attr("LangChainEMInvoker") = b.build();
  rt::py::set_all(m, {"LangChainEMInvoker"});
  register_langchain_package();
}

}  // namespace inference::em_invoker::langchain
