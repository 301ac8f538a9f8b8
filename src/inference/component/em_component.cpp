// ravu_inference.component.em_component: the template of components built around one
// embedding model invoker.
#include "inference/component/invoker_component.h"
#include "inference/component/modules.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::component {
namespace {

// Builds the Python class EMComponent, whose instances keep one invoker in `em_invoker`.
// `_invoke_em` adds the component's name to a copy of the trace attributes and awaits the
// invoker's answer, and `_calculate_similarities` compares vectors without touching the invoker. A
// subclass typically feeds the vectors of the first into the second.
constexpr const char* kModule = "ravu_inference.component.em_component";

rt::coro::Task<nb::object> invoke_em(nb::object self, nb::object content,
                                     nb::object hyperparameters, nb::object trace_attributes) {
  nb::object attributes = call_trace_attributes(self, trace_attributes);
  // `content` is passed on unchanged, single item or list, so the shape of the result is decided
  // by the invoker.
  nb::object call = self.attr("em_invoker").attr("invoke")(
      content, nb::arg("hyperparameters") = hyperparameters,
      nb::arg("trace_attributes") = attributes);
  co_return co_await rt::coro::await_py(std::move(call));
}

// The unnamed first parameter is `self`, which the computation does not need.
nb::object calculate_similarities(nb::handle, nb::object reference_vector,
                                  nb::object candidate_vectors) {
  static constinit rt::py::Once cosine{[] { return rt::py::lookup("ravu_core.cosine"); }};
  // None and an empty list both count as no candidates and give an empty list without calling the
  // cosine function. The truth test may raise, as it does for a NumPy array of several elements,
  // and that error is passed on.
  int any = candidate_vectors.is_none() ? 0 : PyObject_IsTrue(candidate_vectors.ptr());
  if (any < 0) throw nb::python_error();
  if (!any) return nb::list();
  return cosine(reference_vector, candidate_vectors);
}

}  // namespace

void init_em_component() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the EM component template.");
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  rt::py::ClassBuilder b("EMComponent", kModule);
  b.doc(
      "Template of components built around one embedding model invoker. Every embedding call "
      "it makes carries the component's name in its trace attributes. A subclass adds the "
      "entry method and calls `_invoke_em` and `_calculate_similarities` from it.");
  b.base(rt::py::lookup("ravu_core.Component"));
  // The slot name must match the attribute that invoke_em() reads. The credentials annotation is
  // wider here than for the decision component, as it also allows a mapping.
  add_construction(b, "em_invoker", "ravu_inference.em_invoker.build_em_invoker",
                   "build_em_invoker", "BaseEMInvoker", "str | Mapping[str, Any] | None");
  b.method("_invoke_em", rt::coro::async_fn(b.qualname("_invoke_em"), &invoke_em),
           nb::arg("self"), nb::arg("content").none(), none("hyperparameters"),
           none("trace_attributes"),
           "The invoker's vectors of `content`: one vector for one item, a list for a list. "
           "The call's trace attributes are a copy of `trace_attributes` holding the "
           "component's name.");
  b.method("_calculate_similarities", &calculate_similarities, nb::arg("self"),
           nb::arg("reference_vector").none(), nb::arg("candidate_vectors").none(),
           "The cosine similarity of `reference_vector` with each candidate, in order.");
  // `_invoke_em` gets the component's name through this method, so the class cannot do without it.
  add_trace_name(b);
  // One vector for one item, a list for a list: the result is left unannotated, which a
  // caller's checker reads as either.
  rt::py::method_types(b, "_invoke_em",
                       {{"content", "EMContent | list[EMContent] | list[str] | list[Attachment]"},
                        {"hyperparameters", "Mapping[str, Any] | None"},
                        {"trace_attributes", "Mapping[str, Any] | None"}});
  rt::py::method_types(b, "_calculate_similarities",
                       {{"reference_vector", "Vector"},
                        {"candidate_vectors", "list[Vector]"},
                        {"return", "list[float]"}});
  m.attr("EMComponent") = b.build();
  rt::py::set_all(m, {"EMComponent"});
}

}  // namespace inference::component
