// ravu_inference.schema.otel: provider names as the OpenTelemetry GenAI conventions
// spell them, where they differ from ours.
#include "inference/modules.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::schema {

// Publishes the OTelProvider constants and a dict from our provider values to the names used in
// telemetry. It does all its work at once, so ModelProvider must already be importable from the
// model_id module, whose init sets it before deferring the rest.
void init_otel() {
  constexpr const char* kModule = "ravu_inference.schema.otel";
  nb::module_ m =
      rt::py::define_module(kModule, "Defines OpenTelemetry GenAI provider names.");
  nb::object otel = rt::enums::make_constants(
      "OTelProvider", kModule, "OpenTelemetry GenAI specific provider names.",
      {{"AZURE_OPENAI", "azure.ai.openai"},
       {"BEDROCK", "aws.bedrock"},
       {"GOOGLE_GENAI", "gcp.gen_ai"},
       {"GOOGLE_VERTEXAI", "gcp.vertex_ai"},
       {"XAI", "x_ai"}});
  m.attr("OTelProvider") = otel;

  nb::object provider = nb::module_::import_("ravu_inference.schema.model_id").attr("ModelProvider");
  // Keys are the enum members' values, not the members.
  auto value = [&](const char* member) { return provider.attr(member).attr("value"); };
  nb::dict mapping;
  mapping[value("AZURE_OPENAI")] = otel.attr("AZURE_OPENAI");
  mapping[value("BEDROCK")] = otel.attr("BEDROCK");
  // Maps to another of our own values, not an OTelProvider constant: chat completions calls share
  // OPENAI's name.
  mapping[value("OPENAI_CHAT_COMPLETIONS")] = value("OPENAI");
  mapping[value("XAI")] = otel.attr("XAI");
  m.attr("OTEL_PROVIDER_MAPPING") = mapping;
  rt::py::module_types(m, {{"OTEL_PROVIDER_MAPPING", "dict[str, str]"}});
}

}  // namespace inference::schema
