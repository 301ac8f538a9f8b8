// ravu_inference.constants: values shared across the package.
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference {

// Creates the module ravu_inference.constants and sets shared limits, default URLs, time-outs and
// parsing patterns as plain attributes, which Python code and C++ lookups by dotted name both
// read.
void init_constants() {
  nb::module_ m = rt::py::define_module("ravu_inference.constants",
                                        "Defines constants used throughout the package.");
  m.attr("AZURE_OPENAI_URL_SUFFIX") = "/openai/v1";
  m.attr("BITS_PER_BYTE") = 8;
  m.attr("BITS_PER_KBIT") = 1000;
  // Top-level MIME types that count as documents. The attachment check of the decision-model
  // invokers compares the part before the slash with this set, so 'application/pdf' and
  // 'text/plain' are documents while 'image/png' is not.
  nb::set document_types;
  document_types.add("application");
  document_types.add("text");
  m.attr("DOCUMENT_MIME_TYPES") = document_types;
  m.attr("EMBEDDING_ENDPOINT") = "/embeddings";
  nb::list scopes;
  scopes.append("https://www.googleapis.com/auth/cloud-platform");
  m.attr("GOOGLE_SCOPES") = scopes;
  m.attr("GRPC_ENABLE_RETRIES_KEY") = "grpc.enable_retries";
  m.attr("INVOKER_DEFAULT_TIMEOUT") = 30.0;
  m.attr("REALTIME_SESSION_DEFAULT_TIMEOUT") = 3600;
  m.attr("INVOKER_PROPAGATED_MAX_RETRIES") = 0;
  m.attr("JINA_DEFAULT_URL") = "https://api.jina.ai/v1";
  m.attr("OPENAI_DEFAULT_URL") = "https://api.openai.com/v1";
  m.attr("SECONDS_TO_MILLISECONDS") = 1000;
  m.attr("UPLOAD_FILE_STATUS_CHECK_INTERVAL") = 1.0;
  // Single-brace placeholders of string templates; doubled braces are literal braces.
  m.attr("KEY_EXTRACTOR_REGEX") =
      nb::module_::import_("re").attr("compile")(R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))");
}

}  // namespace inference
