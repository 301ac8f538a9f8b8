// ravu_inference.em_invoker.huggingface_em_invoker: texts through Hugging Face feature
// extraction (the hf-inference route, or a Text Embeddings Inference server named by
// URL), one request per text.
#include "inference/_providers/huggingface_client.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/provider.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::huggingface {
namespace {

using namespace provider;
using rt::coro::await_py;
using rt::coro::Task;

// Embeds texts through one Hugging Face client per invoker, created in `init`, used by each
// `invoke` and closed by `release_resources`. A call starts one feature-extraction request per
// text, bounded by `kInFlight`, and waits for the results before reading them. `one_vector` then
// reduces each result to a single row, whatever form it came in, and raises when the shape does
// not stand for one vector.
constexpr const char* kModule = "ravu_inference.em_invoker.huggingface_em_invoker";
constexpr size_t kInFlight = 16;  // requests of one call in flight at most

void init(nb::handle self, nb::object model_name, nb::object api_key, nb::object model_kwargs,
          nb::object default_hyperparameters, nb::object retry_config, nb::object truncation_config,
          nb::object vector_fuser, nb::object client_config, nb::object content_policy) {
  nb::object token = resolve_api_key(api_key, "HF_TOKEN");
  init_base(self, provider_model_id("HUGGINGFACE", model_name), default_hyperparameters, retry_config,
            truncation_config, vector_fuser, client_config, content_policy);
  // Any false value counts as no options, so None and an empty mapping both give a new dict. The
  // type check below therefore concerns non-empty values.
  nb::object options = model_kwargs.is_none() || !truthy(model_kwargs) ? nb::object(nb::dict()) : model_kwargs;
  if (!is_mapping(options))
    rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                             rt::py::quoted(Py_TYPE(options.ptr())->tp_name) + ".");
  self.attr("_model_kwargs") = options;
  // `model` and `token` are set by this constructor, and the `update` further down would silently
  // replace them. A repeat is refused with an error like that for a repeated Python keyword.
  for (const char* own : {"model", "token"})
    if (PySequence_Contains(options.ptr(), text(own).ptr()) == 1)
      rt::py::raise_repeated_keyword("AsyncInferenceClient", nb::str(own));
  nb::dict kwargs;
  kwargs["model"] = nb::getattr(self, interned("model_name"));
  kwargs["token"] = token;
  kwargs.update(options);
  static constinit rt::py::Once client_type{[] {
    return rt::py::lookup("ravu_inference._providers.huggingface_client.AsyncInferenceClient");
  }};
  self.attr("_client") = call(client_type.get(), nb::tuple(), kwargs);
}

nb::object format_hyperparameters(nb::handle, nb::object hyperparameters, nb::handle) {
  // `invoke` passes the text as the first positional argument, so a `text` hyperparameter would
  // give the same argument twice.
  refuse_keys(hyperparameters, {"text"});
  return hyperparameters;
}

// The text's vector: a row, or the one row of a (1, dim) result; any other shape is not
// one vector.
nb::object one_vector(nb::handle self, nb::handle result) {
  nb::object values, shape;
  // The provider's own result type carries its shape beside its values. Shape (384) returns the
  // values, (1, 384) returns the one row, and (7, 384), such as one row per token, falls through
  // to the error at the end.
  if (const providers::FeatureExtraction* ours = providers::feature_extraction_result(result)) {
    values = ours->values;
    if (ours->shape.size() == 1) return values;
    if (ours->shape.size() == 2 && ours->shape[0] == 1) return nb::borrow(PyList_GET_ITEM(values.ptr(), 0));
  } else {
    values = result.attr("tolist")();
    shape = nb::getattr(result, "shape", nb::none());
    // The counts start at -1, so a result with neither a shape nor a list form matches no accepted
    // case and reaches the error.
    Py_ssize_t dims = -1, rows = -1;
    if (!shape.is_none()) {
      dims = PyObject_Length(shape.ptr());
      if (dims < 0) throw nb::python_error();
      if (dims > 0) rows = nb::cast<Py_ssize_t>(shape[0]);
    } else if (PyList_Check(values.ptr())) {
      // An array-like with `tolist` alone: the nesting of its list form is its shape.
      rows = PyList_GET_SIZE(values.ptr());
      dims = 1;
      // Depth is counted along the first elements. For [[0.1, 0.2]] `rows` is 1 and `dims` starts
      // at 1; the outer list begins with a list, so `dims` becomes 2; the inner one begins with a
      // number and adds nothing. The result is its row, [0.1, 0.2]. The size test keeps the loop
      // from reading the first element of an empty list.
      for (PyObject* item = values.ptr(); PyList_Check(item) && PyList_GET_SIZE(item) > 0;
           item = PyList_GET_ITEM(item, 0))
        if (PyList_Check(PyList_GET_ITEM(item, 0))) ++dims;
    }
    if (dims == 1) return values;
    if (dims == 2 && rows == 1) return nb::borrow(values[0]);
  }
  internal_error(self, "Expected one embedding vector per text from the feature-extraction result.");
}

Task<nb::object> invoke(nb::object self, nb::object content, nb::object hyperparameters) {
  nb::object extract = nb::getattr(self, "_client").attr("feature_extraction");
  // The unchecked list macros below need a real list, whatever sequence came in.
  content = invoker::new_list(content);
  nb::dict kwargs;
  if (!hyperparameters.is_none()) kwargs.update(hyperparameters);
  // Captured by value because the function is moved into `gather_bounded` and called again as
  // earlier requests finish. With 20 texts, at most 16 requests run at once and the other 4 wait
  // for a place.
  std::function<nb::object(size_t)> start = [extract, content, kwargs](size_t i) {
    return call(extract, nb::make_tuple(nb::borrow(PyList_GET_ITEM(content.ptr(), static_cast<Py_ssize_t>(i)))),
                kwargs);
  };
  nb::object results = co_await gather_bounded(static_cast<size_t>(PyList_GET_SIZE(content.ptr())), kInFlight, std::move(start));
  nb::list vectors;
  // Shapes are checked after the gathering, so one unusable result fails the whole call and no
  // partial list is returned.
  for (nb::handle result : results) vectors.append(one_vector(self, result));
  co_return vectors;
}

Task<nb::object> release_resources(nb::object self) {
  // The closed client stays in `_client`; nothing here puts a new one in its place.
  co_return co_await await_py(nb::getattr(self, "_client").attr("close")());
}

}  // namespace

void define_huggingface_invoker() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a module to interact with HuggingFace embedding models via the HF Inference API.");
  // A copy for Python readers. `invoke` uses the C++ constant, so assigning to the module
  // attribute does not change the limit.
  m.attr("MAX_CONCURRENT_REQUESTS") = nb::int_(kInFlight);
  rt::py::ClassBuilder b = subclass(
      "HuggingFaceEMInvoker", kModule,
      "An invoker of embedding models hosted on the Hugging Face Hub (hf-inference) or behind a "
      "Text Embeddings Inference server.\n\n"
      "Sends one feature-extraction request per text, at most MAX_CONCURRENT_REQUESTS in flight.");
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  b.method("__init__", &init, nb::arg("self"), nb::arg("model_name"), none("api_key"), none("model_kwargs"),
           none("default_hyperparameters"), none("retry_config"), none("truncation_config"),
           none("vector_fuser"), none("client_config"), none("content_policy"),
           "Builds the invoker; the token comes from `api_key` or `HF_TOKEN`.");
  b.method("_format_hyperparameters", &format_hyperparameters, nb::arg("self"),
           nb::arg("hyperparameters").none(), nb::arg("is_list_input"));
  b.method("_invoke", rt::coro::async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("content"), nb::arg("hyperparameters").none(),
           "One feature-extraction request per text; the vectors in input order.");
  b.method("release_resources", rt::coro::async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the client.");
  annotate_members(b);
  m.attr("HuggingFaceEMInvoker") = b.build();
  rt::py::set_all(m, {"HuggingFaceEMInvoker", "MAX_CONCURRENT_REQUESTS"});
}

}  // namespace inference::em_invoker::huggingface
