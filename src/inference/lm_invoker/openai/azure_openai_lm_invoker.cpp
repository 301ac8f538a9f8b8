// ravu_inference.lm_invoker.azure_openai_lm_invoker: the OpenAI Responses invoker for an
// Azure OpenAI resource, reached through its OpenAI-compatible version 1 endpoint.
#include <cstdlib>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/openai/schema/openai.h"
#include "inference/lm_invoker/provider.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::openai {

// Returns quietly when the endpoint ends with the required suffix and otherwise raises; `self`
// serves only to name the class in the error.
void check_azure_endpoint(nb::handle self, nb::handle azure_endpoint) {
  // `constinit` rules out dynamic initialisation, so the Python lookup inside the lambda cannot
  // run while the program is still loading.
  static constinit rt::py::Once suffix{[] { return rt::py::lookup("ravu_inference.constants.AZURE_OPENAI_URL_SUFFIX"); }};
  std::string endpoint = rt::py::text_argument(azure_endpoint, "azure_endpoint");
  std::string tail = nb::cast<std::string>(suffix.get());
  // An exact, case-sensitive match on the end of the text: an endpoint with the right path
  // followed by `?x=1` fails.
  if (endpoint.ends_with(tail)) return;
  // The endpoint is shown without credentials or query it may carry; as that form may
  // then look right, a query or fragment is named.
  static constinit rt::py::Once redact{[] { return rt::py::lookup("ravu_inference.schema._helper.redact_url"); }};
  static constinit rt::py::Once error{[] { return rt::py::lookup("ravu_inference.exceptions.ProviderInvalidArgsError"); }};
  std::string shown = nb::cast<std::string>(redact(azure_endpoint));
  // Looks at the endpoint as given, since the shown form may have lost its query.
  bool query = endpoint.find_first_of("?#") != std::string::npos;
  std::string message = "The Azure OpenAI endpoint must end with " + rt::py::quoted(tail) +
                        ". Received: " + rt::py::quoted(shown) + ".";
  if (query) message += " A query string or fragment is not allowed: give the endpoint without it.";
  // The name comes from the object's runtime type, so a subclass is reported under its own name.
  client_management::raise_instance(
      error(nb::arg("class_name") =
                nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"),
            nb::arg("message") = message));
}

namespace {

constexpr const char* kModule = "ravu_inference.lm_invoker.azure_openai_lm_invoker";

// Lists the parameters in the order in which `init` takes them after `args`; the last two default
// to None.
constexpr auto kInit = params::signature(std::to_array({params::required("azure_endpoint"),
                                                        params::required("azure_deployment"),
                                                        params::none("api_key"),
                                                        params::none("model_kwargs")}));

void init(nb::handle self, params::SharedArgs args, nb::object azure_endpoint,
          nb::object azure_deployment, nb::object api_key, nb::object model_kwargs) {
  using client_management::truthy;
  // An explicit key wins; None or an empty one falls back to the environment. With `api_key=""`
  // and the variable set to `k1`, `k1` is used. A variable that is set but empty is rejected below
  // just like an unset one.
  nb::object key = api_key;
  if (key.is_none() || !truthy(key)) {
    const char* env = std::getenv("AZURE_OPENAI_API_KEY");
    key = env ? nb::object(nb::str(env)) : nb::object(nb::none());
  }
  if (key.is_none() || !truthy(key))
    rt::py::raise_value_error(
        "If `api_key` is not provided, the `AZURE_OPENAI_API_KEY` environment variable must be "
        "set.");

  // Both checks come before `init_shared`, so rejected arguments never reach the shared set-up.
  check_azure_endpoint(self, azure_endpoint);

  static constinit rt::py::Once model_id_cls{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  static constinit rt::py::Once azure{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("AZURE_OPENAI"));
  }};
  // The deployment takes the place of the model's name, and the endpoint is kept as its path.
  nb::object model_id = model_id_cls(nb::arg("provider") = azure.get(),
                                     nb::arg("name") = azure_deployment,
                                     nb::arg("path") = azure_endpoint);
  init_shared(self, args, model_id, nb::bool_(false), nb::none());
  // Passes the resolved key, not the raw argument. The local `key` does not hide the `key::`
  // scope, because name lookup before `::` ignores variables.
  set_client_kwargs(self, model_kwargs, {{key::BASE_URL, azure_endpoint}, {key::API_KEY, key}});
  set_hooks(self, nb::none(), nb::none());
  // Comes last, once the client arguments and hooks are set. It is looked up on the instance, so a
  // subclass's override is the one that runs.
  nb::getattr(self, "_register_client")();
}

}  // namespace

void define_azure_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the Azure OpenAI LM invoker.");
  rt::py::ClassBuilder b("AzureOpenAILMInvoker", kModule);
  b.doc("An invoker of language models deployed on Azure OpenAI, through the OpenAI "
        "Responses API of the resource's version 1 endpoint.");
  b.base(openai_invoker_class());
  // Reuses the base class's own metaclass, because Python refuses a class whose metaclass does not
  // derive from that of its base.
  b.metaclass(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(openai_invoker_class().ptr()))));
  params::define_init<kInit, &init>(
      b, "Builds the invoker for the deployment `azure_deployment` at `azure_endpoint`.");
  init_types(b, {{"azure_endpoint", "str"}, {"azure_deployment", "str"}});
  m.attr("AzureOpenAILMInvoker") = b.build();
  rt::py::set_all(m, {"AzureOpenAILMInvoker"});
}

}  // namespace inference::lm_invoker::openai
