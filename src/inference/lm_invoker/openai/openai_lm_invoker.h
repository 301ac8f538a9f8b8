// The OpenAI Responses engine: input items from messages, and LM outputs and block
// events from responses and their streams, read straight from the parsed JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/lm_invoker/shared_params.h"
#include "rt/json/document.h"
#include "rt/py/object.h"

namespace inference::lm_invoker::openai {

using rt::json::Document;
using rt::json::Element;
using DocRef = std::shared_ptr<const Document>;

void init_modules();        // the schema module, then the invoker modules

// --- the invoker classes -------------------------------------------------------------

void define_openai_invoker(nb::module_& m);  // OpenAILMInvoker
void define_azure_invoker();                 // ravu_inference.lm_invoker.azure_openai_lm_invoker
nb::handle openai_invoker_class();
// `_init_shared_attributes`: the construction step of OpenAILMInvoker and its subclasses.
void init_shared(nb::handle self, const params::SharedArgs& args, nb::handle model_id,
                 nb::handle image_generation, nb::handle data_stores);

// `client_kwargs`: the caller's model options, then the `fixed` entries, the retry
// timeout and no client-side retries, a later entry winning.
// Refuses (ProviderInvalidArgsError for the class of `self`) an Azure OpenAI endpoint that
// does not end with the version 1 path.
void check_azure_endpoint(nb::handle self, nb::handle azure_endpoint);

void set_client_kwargs(nb::handle self, nb::handle model_kwargs,
                       std::initializer_list<std::pair<std::string_view, nb::handle>> fixed);
// A new client of the OpenAI API from `client_kwargs`, over the caller's transport
// (`client_config.http_client`) when one is set; an "http_client" entry of the
// options wins.
nb::object create_client(nb::handle self);
// `_output_hooks` and `_streaming_hooks`: the lists given, or new empty lists.
void set_hooks(nb::handle self, nb::handle output_hooks, nb::handle streaming_hooks);

// A Python text of UTF-8 `s`.
inline nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// Raises the exception instance `error`.
[[noreturn]] inline void raise_error(nb::handle error) { rt::py::raise_instance(error); }

// --- input items ---------------------------------------------------------------------

nb::dict parse_text(nb::handle content, bool assistant);
nb::dict parse_attachment(nb::handle content);
nb::dict parse_url_attachment(nb::handle content);
nb::dict parse_tool_call(nb::handle content);
nb::dict parse_tool_result(nb::handle content);
nb::dict parse_thinking(nb::handle content);
// The part or item of one content, chosen by its kind as the invoker core does.
nb::object parse_content(nb::handle content, bool assistant);

// The input list of messages. `parse` is called as parse(content, role=role) for each
// content; an invalid handle uses `parse_content`.
nb::list format_messages(nb::handle messages, nb::handle parse = nb::handle());

// --- output parsing ------------------------------------------------------------------

struct OutputOptions {
  // Turns a parsed structured answer into the output value (the invoker's
  // `_extract_structured_output`); invalid when the invoker has no response schema.
  nb::object structured;
  bool tools = false;     // the invoker has function tools
  bool thinking = false;  // thinking is enabled
  nb::object hooks;       // output hooks, called with (item, output); may be invalid
  // The invoker whose logger hears of members passed over and of usage that does not add
  // up (the answer then has no usage); without one, such usage fails the parse.
  nb::object invoker;
  // The response is the "response" of a stream event: the paths a refusal names start
  // there.
  bool in_event = false;
};

// A structured answer read from JSON text: strict JSON first, then the lenient repair
// parser.
nb::object lenient_json(std::string_view s);

// The element of a wire object (or of the JSON of any other value), with the document
// that keeps it alive.
std::pair<DocRef, Element> element_of(nb::handle value);

// The error an error payload describes (not raised), built by build_openai_embedded_error
// from the payload's "message" (a text), "code" and, with `status`, "status_code" (each a
// text or a whole number). `payload` may be absent, and one that is not an object reads as
// none; `at` is its path, which the paths of its members start with. A member of another
// type is not passed on: the error, the provider's all the same, names it in its message.
nb::object build_embedded_error(std::optional<Element> payload, std::string_view at, bool status = true);
// Raises the embedded error of a response whose status is "failed".
void raise_for_embedded_error(Element response);
// Adds the items, usage and finish details of `response` to `output`.
void process_output_components(const DocRef& doc, Element response, nb::handle output,
                               const OutputOptions& options);
// A new LMOutput for a complete response.
nb::object process_standard_output(const DocRef& doc, Element response,
                                   const OutputOptions& options);

// The activity a finished output item reports, or an invalid object.
nb::object stream_activity(Element item);

// --- stream handling -----------------------------------------------------------------

// What one stream event asks of the reader.
struct StreamStep {
  std::vector<nb::object> events;  // block and activity events to emit, in order
  bool final = false;              // the event carried the final response
};

// The state of one streamed response: the ids of its open blocks and the output that
// the final response fills.
class ResponseStream {
 public:
  explicit ResponseStream(OutputOptions options);

  // Raises the embedded error of an "error" or "response.failed" event.
  static void raise_if_failed(Element event);
  // Handles one event. Raises the embedded error of an "error" or "response.failed"
  // event before anything else is done for it.
  StreamStep handle(const DocRef& doc, Element event);
  // The output, once the stream has ended; raises the incomplete-stream error when no
  // final response arrived.
  nb::object finish();

 private:
  std::string& block_id(Element event, char kind, bool open);

  OutputOptions options_;
  nb::object output_;
  std::unordered_map<std::string, std::string> blocks_;
  std::string last_;  // the id of the block opened last ("" before the first)
  bool final_ = false;
};

// The error raised when a stream ends without its final response.
nb::object incomplete_stream_error();

}  // namespace inference::lm_invoker::openai
