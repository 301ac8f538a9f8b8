// ravu_inference.em_invoker.em_invoker: the abstract embedding invoker every provider
// extends, and the blueprint by which fused items find their vectors.
#include <string_view>

#include "inference/em_invoker/invoker.h"
#include "inference/em_invoker/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"

namespace inference::em_invoker {
namespace {

// Filled by `init_em_invoker` once the class is built, and read elsewhere through
// `base_invoker_class`.
rt::py::Immortal g_class;

// The class tables, then the members in the order a reader meets them.
constexpr std::string_view kTables[] = {"__module__", "__qualname__", "__doc__",
                                        "_supported_attachments", "_mix_modalities"};
// Lists members by their Python names, apart from where they are registered, so renaming a member
// in one of the `add_*_members` functions means changing it here too.
constexpr std::string_view kOrder[] = {
    "__init__", "model_id", "model_provider", "model_name", "invoke", "_invoke_with_span",
    "_build_invoke_span", "_get_otel_provider_name", "_build_retry_config",
    "_build_truncation_config", "_build_vector_fuser", "_build_content_policy",
    "_format_hyperparameters", "_invoke", "release_resources", "_validate_content",
    "_validate_content_type", "_enforce_content_policy", "_prepare_vector_fusion",
    "_fuse_vectors", "_truncate_input", "_truncate_string", "_format_content",
    "_parse_content", "_parse_url_attachment", "_parse_attachment", "_parse_text"};

}  // namespace

// Meaningful once `init_em_invoker` has run; before that there is no class to return.
nb::handle base_invoker_class() { return g_class.get(); }

// The namespace is filled, annotated and put in order before `build()` turns it into a class, and
// the steps that need the class itself follow.
void init_em_invoker() {
  namespace ty = rt::py::typing;
  nb::module_ m = rt::py::define_module(kModule, "Defines the base class of EM invokers.");
  nb::object int_t = ty::builtin("int");
  // Describes `list[int | tuple[int, ...]]`, the shape `_prepare_vector_fusion` produces: a plain
  // index for a single item and a tuple of indices for a fused one, as in `[0, (1, 2), 3]`.
  m.attr("FusionBlueprint") =
      ty::list_of(ty::union_of({int_t, ty::tuple_of({int_t, nb::handle(Py_Ellipsis)})}));

  rt::py::ClassBuilder b("BaseEMInvoker", kModule);
  b.doc(
      "The base class of embedding model invokers.\n\n"
      "An invoker embeds one item or a list of items (texts, attachments, or tuples of them "
      "embedded as one vector) with one model of one provider. Providers supply `_invoke`, "
      "the attachment kinds they embed and the hooks that format contents; validation, the "
      "content policy, truncation, the traced and retried call, error translation and "
      "vector fusion are the base's.\n\n"
      "Attributes:\n"
      "    model_id (str): The model id in text form.\n"
      "    model_provider (str): The provider of the model.\n"
      "    model_name (str): The name of the model.\n"
      "    default_hyperparameters (dict[str, Any]): The hyperparameters of calls that give "
      "none.\n"
      "    retry_config (RetryConfig): The retry configuration, ending with the invoker's "
      "error translator.\n"
      "    truncation_config (TruncationConfig | None): How texts are truncated, or None.\n"
      "    vector_fuser (BaseVectorFuser | None): The fuser of mixed-modality items, or "
      "None.\n"
      "    content_policy (ContentPolicy | None): The constraints on contents, or None.\n"
      "    client_config (ClientConfig): The client management configuration.");
  // Restrictive defaults: with an empty set, texts pass validation and attachments are refused
  // until a provider class supplies its own kinds. The set belongs to the class, so a provider
  // should assign a new one and not add to this one, which would affect other invokers.
  b.attr("_supported_attachments", nb::set());
  // With mixing off, tuples are refused unless the invoker has a vector fuser.
  b.attr("_mix_modalities", nb::bool_(false));
  add_construction_members(b);
  add_pipeline_members(b);
  add_content_members(b);
  // Has to follow the three calls above, since hooks not yet in the namespace are passed over
  // without types.
  annotate_members(b, {{"model_id", "ModelId"}});
  invoker::order_namespace(b.ns(), kTables, kOrder);
  nb::object cls = b.build();
  g_class = cls;
  // Takes the base's own hook functions from the class just built, which lets the content loops
  // recognise hooks that a subclass has not replaced.
  keep_content_functions(cls);
  m.attr("BaseEMInvoker") = cls;
  rt::py::set_all(m, {"FusionBlueprint", "BaseEMInvoker"});
}

}  // namespace inference::em_invoker
