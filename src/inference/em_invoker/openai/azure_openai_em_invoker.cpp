// ravu_inference.em_invoker.azure_openai_em_invoker: the OpenAI embedding invoker for an
// Azure OpenAI resource, reached through its OpenAI-compatible version 1 endpoint.
#include "inference/em_invoker/openai/openai_em_invoker.h"
#include "inference/em_invoker/schema/openai.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::openai {
namespace {

namespace key = openai_schema::key;
using namespace provider;

// Defines the Azure variant of the OpenAI invoker as a subclass with its own constructor. `init`
// resolves the key, checks the endpoint and builds a model id from the deployment name and
// endpoint, then follows the parent's sequence: shared attributes, client arguments, client
// registration. Creating the client, checking hyperparameters and sending the request are
// inherited, so a change to those methods in the parent reaches this class too.
constexpr const char* kModule = "ravu_inference.em_invoker.azure_openai_em_invoker";

void init(nb::handle self, nb::object azure_endpoint, nb::object azure_deployment,
          nb::object api_key, nb::object model_kwargs, nb::object default_hyperparameters,
          nb::object retry_config, nb::object truncation_config, nb::object vector_fuser,
          nb::object client_config, nb::object content_policy) {
  // This local shares its name with the namespace alias `key`. A name before `::` is looked up
  // among namespaces and types only, so `key::API_KEY` below still means the schema constant,
  // while plain `key` is the resolved value.
  nb::object key = resolve_api_key(api_key, "AZURE_OPENAI_API_KEY");
  lm_invoker::openai::check_azure_endpoint(self, azure_endpoint);
  static constinit rt::py::Once model_id_cls{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  static constinit rt::py::Once azure{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("AZURE_OPENAI"));
  }};
  nb::object model_id = model_id_cls(nb::arg("provider") = azure.get(), nb::arg("name") = azure_deployment,
                                     nb::arg("path") = azure_endpoint);
  // Called through the Python attribute, so an override in a subclass takes part.
  nb::getattr(self, "_init_shared_attributes")(model_id, default_hyperparameters, retry_config,
                                               truncation_config, vector_fuser, client_config,
                                               content_policy);
  lm_invoker::openai::set_client_kwargs(self, model_kwargs,
                                        {{key::BASE_URL, azure_endpoint}, {key::API_KEY, key}});
  nb::getattr(self, "_register_client")();
}

}  // namespace

void define_azure_invoker() {
  define_openai_invoker();  // its base
  nb::module_ m = rt::py::define_module(kModule, "Defines the Azure OpenAI EM invoker.");
  rt::py::ClassBuilder b("AzureOpenAIEMInvoker", kModule);
  b.doc("An invoker of embedding models deployed on Azure OpenAI, through the embeddings API "
        "of the resource's version 1 endpoint; the deployment name is the model name.");
  b.base(openai_invoker_class());
  // Read from the parent class object, so a change of the parent's metaclass carries over without
  // an edit here.
  b.metaclass(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(openai_invoker_class().ptr()))));
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("azure_endpoint"), nb::arg("azure_deployment"),
           none("api_key"), none("model_kwargs"), none("default_hyperparameters"), none("retry_config"),
           none("truncation_config"), none("vector_fuser"), none("client_config"),
           none("content_policy"),
           "Builds the invoker; the key comes from `api_key` or `AZURE_OPENAI_API_KEY`.");
  annotate_members(b, {{"azure_endpoint", "str"}, {"azure_deployment", "str"}});
  m.attr("AzureOpenAIEMInvoker") = b.build();
  rt::py::set_all(m, {"AzureOpenAIEMInvoker"});
}

}  // namespace inference::em_invoker::openai
