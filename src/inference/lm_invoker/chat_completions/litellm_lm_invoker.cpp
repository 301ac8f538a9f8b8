// ravu_inference.lm_invoker.litellm_lm_invoker: the Chat Completions invoker that calls
// the LiteLLM library's `acompletion` instead of a managed client. LiteLLM picks the
// provider from the model string and finds its credentials itself.
#include "inference/companion.h"
#include "inference/lm_invoker/chat_completions/chat_family.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::litellm {
namespace {

using namespace chat_family;
using rt::coro::await_py;
using rt::coro::Task;

constexpr const char* kModule = "ravu_inference.lm_invoker.litellm_lm_invoker";

using rt::py::get;

constexpr auto kInit = params::signature(std::to_array({params::required("model_id")}));

void init(nb::handle self, params::SharedArgs args, nb::object model_id) {
  init_shared(self, provider_model_id("LITELLM", model_id), args);
  if (!args[params::Shared::client_config].is_none())
    get(self, "_logger")
        .attr("warning")("client_config is not supported by %r, since it invokes the model via "
                         "`litellm.acompletion` rather than through a managed client. Ignoring "
                         "client_config.",
                         nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"));
  static constinit rt::py::Once check{
      [] { return companion("ravu_core.utils.check_optional_packages"); }};
  nb::list extras;
  extras.append("litellm");
  check("litellm", nb::arg("extras") = extras);
}

// The keyword arguments of `acompletion`: the model, the messages and the stream flag,
// then every configuration entry. An entry that repeats one of the three is refused as
// Python refuses a repeated keyword argument.
nb::dict call_kwargs(nb::handle self, nb::handle fn, nb::handle messages, nb::handle config,
                     bool stream) {
  nb::dict kwargs;
  kwargs["model"] = get(self, "model_name");
  kwargs["messages"] = messages;
  kwargs["stream"] = nb::bool_(stream);
  return join_kwargs(kwargs, config,
                     rt::py::str(nb::getattr(fn, "__name__", nb::str("acompletion"))));
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config,
                        nb::object streamer, nb::object stream) {
  // Imported at the first call; the host keeps the library loaded afterwards.
  nb::object acompletion = rt::py::import("litellm").attr("acompletion");
  bool streaming = truthy(stream);
  nb::dict kwargs = call_kwargs(self, acompletion, messages, config, streaming);
  PyObject* r = PyObject_Call(acompletion.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  nb::object result = co_await await_py(nb::steal(r));
  if (!streaming) co_return get(self, "_process_standard_output")(result);
  nb::object parsing = get(self, "_process_streaming_output")(result, streamer);
  co_return co_await await_py(std::move(parsing));
}

// No client is held, so there is nothing to release.
Task<nb::object> release_resources(nb::object) { co_return nb::none(); }

}  // namespace

void define_invoker() {
  using rt::coro::async_fn;
  nb::module_ m = rt::py::define_module(kModule, "Defines the LiteLLM LM invoker.");
  rt::py::ClassBuilder b = subclass(
      "LiteLLMLMInvoker", kModule,
      "An invoker of any language model the LiteLLM library reaches, through "
      "`litellm.acompletion`.\n\n"
      "`model_id` is LiteLLM's model string (\"provider/model_name\"); LiteLLM finds the "
      "provider's credentials itself. No client is kept.");
  b.attr("_supported_attachments", attachment_types({"AUDIO", "IMAGE"}));
  params::define_init<kInit, &init>(
      b, "Builds the invoker for the LiteLLM model string `model_id`.");
  init_types(b, {{"model_id", "str"}});
  b.method("release_resources", async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Does nothing: the invoker holds no client.");
  invoker_types(b, "release_resources", {{"return", "None"}});
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("messages"), nb::arg("config"), nb::arg("streamer").none(), nb::arg("stream"));
  m.attr("LiteLLMLMInvoker") = b.build();
  rt::py::set_all(m, {"LiteLLMLMInvoker"});
}

}  // namespace inference::lm_invoker::litellm
