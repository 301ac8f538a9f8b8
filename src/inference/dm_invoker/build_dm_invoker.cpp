// ravu_inference.dm_invoker.build_dm_invoker: a decision-model invoker from one model id,
// through the package's shared invoker builder and the table of decision providers.
#include <string>

#include "inference/dm_invoker/modules.h"
#include "inference/modules.h"
#include "inference/providers.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::dm_invoker {
namespace {

// Turns a model id, credentials and options into a decision-model invoker. The factory refuses two
// kinds of input that these invokers do not take, then hands the rest to the package's shared
// builder together with a map from provider to class. That map is filled when the module is
// initialised, from the same provider table that creates the provider modules.
constexpr const char* kModule = "ravu_inference.dm_invoker.build_dm_invoker";

// The dict that Python sees as PROVIDER_TO_DM_INVOKER_MAP, set during module initialisation and
// passed to the shared builder on each call.
rt::py::Immortal g_map;

nb::object build_dm_invoker(nb::object model_id, nb::object credentials, nb::object config) {
  static constinit rt::py::Once build{
      [] { return rt::py::lookup("ravu_inference.utils.build_invoker.build_invoker"); }};
  static constinit rt::py::Once model_id_type{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  // None and text go through; a mapping is refused here, with a message that says what to pass
  // instead. Values of other types are left to the shared builder.
  if (!credentials.is_none() && !PyUnicode_Check(credentials.ptr()) && rt::py::is_mapping(credentials))
    rt::py::raise_value_error(
        "Credentials given as a mapping are not supported by the decision model invokers; pass the API "
        "key as text.");
  // Text such as 'openai/some-model' is parsed into a ModelId; anything else is taken to be one
  // already.
  nb::object id = PyUnicode_Check(model_id.ptr()) ? model_id_type.attr("from_string")(model_id) : model_id;
  nb::object path = nb::getattr(id, "path", nb::none());
  // The endpoint is refused only for this provider; ids of other providers may carry a path. The
  // provider is compared through its `str()` text.
  if (!path.is_none() && nb::str(nb::getattr(id, "provider")).equal(nb::str("openai")))
    rt::py::raise_value_error(
        "The OpenAI decision model invoker takes no endpoint in its model id: use 'openai/<model-name>' "
        "and model_kwargs={\"base_url\": ...} in the config instead.");
  return build(id, credentials, config, g_map.get());
}

}  // namespace

void init_build_dm_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the factory of decision model invokers.");
  // The provider classes must exist by now, since each table row adds one entry from the
  // provider's enum member to its looked-up class.
  nb::object providers = rt::py::lookup("ravu_inference.schema.ModelProvider");
  nb::dict map;
#define DM(M, ns, module, Class) \
  map[providers.attr(#M)] = rt::py::lookup("ravu_inference.dm_invoker." #module "." #Class);
#define PROVIDER(M, V, id, lm, chat, em, lm_models, em_models, strategy, extractors, errors, client, \
                 dm) RAVU_FACET(DM, dm, M)
#include "inference/providers.def"
#undef PROVIDER
#undef DM
  g_map = map;
  m.attr("PROVIDER_TO_DM_INVOKER_MAP") = map;
  rt::py::module_types(
      m, {{"PROVIDER_TO_DM_INVOKER_MAP", "dict[ModelProvider, type[BaseDMInvoker]]"}});
  // The annotations in this module name BaseDMInvoker, so the module holds it, but it is left out
  // of the exported names.
  m.attr("BaseDMInvoker") = rt::py::lookup("ravu_inference.dm_invoker.dm_invoker.BaseDMInvoker");
  m.def("build_dm_invoker", &build_dm_invoker, nb::arg("model_id"), nb::arg("credentials").none() = nb::none(),
        nb::arg("config").none() = nb::none(),
        nb::sig("def build_dm_invoker(model_id: str | ModelId, credentials: str | None = None, "
                "config: Mapping[str, Any] | None = None) -> BaseDMInvoker"),
        "Builds the decision model invoker of the model id's provider ([BETA]).\n\n"
        "`model_id` is 'provider/model-name' or a ModelId; `credentials` the API key as text; "
        "`config` further constructor arguments.");
  rt::py::set_all(m, {"PROVIDER_TO_DM_INVOKER_MAP", "build_dm_invoker"});
}

}  // namespace inference::dm_invoker
