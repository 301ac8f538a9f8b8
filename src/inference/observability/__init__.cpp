// ravu_inference.observability: tracing of model calls and opt-in content capture.
#include "inference/modules.h"
#include "inference/observability/modules.h"
#include "rt/py/module_tree.h"

namespace inference::observability {

// Assembles the observability package: it defines the package module, initialises the submodules,
// then lifts their public names to the package. The submodules must be initialised before the
// re-exports, which import them by name.
void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.observability", "Modules concerning the observability of LM calls.", true);
  init_tracing();
  init_schema();
  init_lm_stream_trace();
  init_lm_trace_content();
  rt::py::reexport(
      pkg, nb::module_::import_("ravu_inference.observability.lm_trace_content"),
      {"LMSpanAttributeSetter", "LMTraceContentConfig", "LMTraceContext",
       "configure_lm_trace_content", "get_lm_trace_content_config", "override_lm_trace_content"});
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.observability.lm_stream_trace"),
                   {"LMStreamTraceState"});
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.observability.tracing"),
                   {"get_tracer"});
  // Holds exactly the names of the three re-export lists above; a new public name has to be added
  // both there and here.
  rt::py::set_all(pkg, {"LMSpanAttributeSetter", "LMStreamTraceState", "LMTraceContentConfig",
                        "LMTraceContext", "configure_lm_trace_content",
                        "get_lm_trace_content_config", "get_tracer", "override_lm_trace_content"});
}

}  // namespace inference::observability
