// ravu_inference.observability.lm_trace_content: what a model call's span may capture,
// set process-wide, for a scope or per invocation, and the setter that records it.
#include "inference/observability/lm_trace_content.h"

#include "inference/companion.h"
#include "inference/observability/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::observability {
namespace {

using trace_content::any_flag;
using trace_content::kInputFlags;
using trace_content::kModule;
using trace_content::kOutputFlags;

// Builds the configuration class with every flag declared here off by default, so content capture
// has to be asked for. The byte limit isn't declared here and comes from the base class.
nb::object define_config() {
  namespace ty = rt::py::typing;
  rt::records::RecordBuilder b("LMTraceContentConfig", kModule);
  b.doc("Which LM prompt and output content a span captures, with the per-attribute byte limit.");
  b.base(companion("ravu_core.capture.ContentCaptureConfig"));
  b.config("defer_build", nb::bool_(true));
  nb::object boolean = ty::builtin("bool");
  for (const char* name : {"system_instructions", "tool_definitions"})
    b.field(name, boolean, nb::bool_(false));
  // The same two lists declare the fields and feed the properties below, so a flag added to a list
  // gets its field and counts towards the matching property at once.
  for (const char* name : kInputFlags) b.field(name, boolean, nb::bool_(false));
  for (const char* name : kOutputFlags) b.field(name, boolean, nb::bool_(false));
  b.property(
      "has_input_capture_enabled", [](nb::handle self) { return any_flag(self, kInputFlags); },
      "Whether any input message content is captured.");
  b.property(
      "has_output_capture_enabled", [](nb::handle self) { return any_flag(self, kOutputFlags); },
      "Whether any output content is captured.");
  return b.build();
}

// Takes the finished configuration class because `trace_config` uses it as its field type.
// Attributes and configuration have no default and must be given; only the system instruction may
// be left out.
nb::object define_context(nb::handle config_class) {
  namespace ty = rt::py::typing;
  rt::records::RecordBuilder b("LMTraceContext", kModule);
  b.doc("The trace attributes, capture configuration and system instruction of one invocation.");
  b.config("frozen", nb::bool_(true));
  b.config("defer_build", nb::bool_(true));
  nb::object str = ty::builtin("str");
  nb::object trace_value = rt::py::lookup("ravu_inference.utils.validation.TraceValue");
  b.field("trace_attributes", ty::dict_of(str, trace_value));
  b.field("trace_config", config_class);
  b.field("system_instruction", ty::optional(str), nb::none());
  return b.build();
}

// Fills the module in dependency order: the configuration class, the context that refers to it,
// the accessors built from a default configuration, and last the setter.
void build_lm_trace_content(nb::module_& m) {
  nb::object config_class = define_config();
  m.attr("LMTraceContentConfig") = config_class;
  m.attr("LMTraceContext") = define_context(config_class);
  m.attr("DEFAULT_MAX_ATTRIBUTE_BYTES") =
      companion("ravu_core.capture.DEFAULT_MAX_ATTRIBUTE_BYTES");

  // Built without validation, so loading the module builds no schema.
  nb::object accessors = companion("ravu_core.capture.build_content_capture_accessors")(
      config_class.attr("model_construct")(),
      nb::arg("name") = companion("ravu_core.capture.CaptureDomain").attr("LM_TRACE_CONTENT"));
  // Checked before indexing, because the positions carry the meaning: 0 is the function that
  // configures and 1 the one that reads. A longer result would otherwise pass unnoticed.
  if (nb::len(accessors) != 2)
    throw std::runtime_error("The capture registry must return a setter and a getter.");
  nb::object getter = accessors[1];
  m.attr("configure_lm_trace_content") = accessors[0];
  m.attr("get_lm_trace_content_config") = getter;
  // The scoped override is an attribute of the getter and not a third accessor, so it comes from
  // the same registry entry as the other two.
  m.attr("override_lm_trace_content") = getter.attr("override");

  // Runs last, when the module already holds both classes and the accessors.
  trace_content::define_setter(m);
}

}  // namespace

// Only defines the module and hands over its builder, so the `ravu_core` and validation lookups,
// and any error they raise, wait until the deferred build runs.
void init_lm_trace_content() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the capture of LM trace content.");
  rt::py::defer_module(m, &build_lm_trace_content);
}

}  // namespace inference::observability
