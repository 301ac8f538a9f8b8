// Internals shared by the translation units of ravu_inference.lm_invoker.google_lm_invoker:
// the small helpers every part uses and the members each unit implements, which the
// class definition (google_lm_invoker.cpp) binds in its own order.
#pragma once

#include <string>
#include <string_view>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/provider.h"
#include "rt/coro/task.h"
#include "rt/py/object.h"

namespace inference::lm_invoker::google {

constexpr const char* kModule = "ravu_inference.lm_invoker.google_lm_invoker";

using client_management::interned;
using client_management::truthy;

void init_modules();  // the Google vocabulary, then ravu_inference.lm_invoker.google_lm_invoker

// --- helpers ---------------------------------------------------------------------------------

inline nb::object lookup(const char* dotted) { return rt::py::lookup(dotted); }
using rt::py::get;

inline bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

inline nb::object native_type(const char* member) { return native_tool_type(member); }
inline bool has_type(nb::handle tools, nb::handle type) { return has_tool_type(tools, type); }

inline nb::object value_of(nb::handle mapping, std::string_view name) {
  if (mapping.is_none()) return nb::none();
  return nb::borrow(mapping).attr("get")(text(name));
}

// `f(**kwargs)` (google_lm_invoker_format.cpp).
nb::object call_with(nb::handle f, nb::handle kwargs);

inline bool substring(nb::handle name, const char* what) {
  return rt::py::str(name).find(what) != std::string::npos;
}

inline nb::object part_field(nb::handle part, const char* name) { return field(part, name); }

// GoogleLMInvoker, once its class is built.
nb::handle invoker_class();

// --- request formatting (google_lm_invoker_format.cpp) ---------------------------------------

void validate_config(nb::handle self);
void build_config(nb::handle self);
nb::object format_tool(nb::handle, nb::handle tool);
nb::dict format_native_tool(nb::handle, nb::handle tool);
nb::dict format_response_schema(nb::handle, nb::handle schema);
nb::tuple handle_system_message(nb::handle self, nb::handle messages);
nb::object parse_text(nb::handle content, nb::kwargs);
nb::object parse_attachment(nb::handle self, nb::handle attachment);
nb::object parse_url_attachment(nb::handle, nb::handle attachment);
nb::object parse_tool_call(nb::handle call);
nb::object parse_tool_result(nb::handle result);
nb::object parse_thinking(nb::handle, nb::handle thinking);
nb::list format_messages(nb::handle self, nb::handle messages);
// The request configuration mapping as a GenerateContentConfig record.
nb::object config_record(nb::handle config);

// --- automatic upload (google_lm_invoker_upload.cpp) -----------------------------------------

void init_upload_scope();  // the context variable of the running call's uploads
nb::list get_upload_items(nb::handle self, nb::handle messages);
rt::coro::Task<nb::object> upload_single_attachment(nb::object self, nb::object item, nb::object semaphore);
rt::coro::Task<nb::object> invoke_public(nb::object self, nb::object messages, nb::object hyperparameters,
                                         nb::object event_emitter, long max_calls,
                                         nb::object trace_attributes, nb::object trace_config);
rt::coro::Task<nb::object> count_public(nb::object self, nb::object messages);
rt::coro::Task<nb::object> auto_upload(nb::object self, nb::object messages, nb::object items);
rt::coro::Task<nb::object> prepare_messages(nb::object self, nb::object messages);

// --- reply parsing (google_lm_invoker_parse.cpp) ---------------------------------------------

nb::object lm_output();  // a new, empty LMOutput
nb::object get_parts(nb::handle, nb::handle result);
// The candidates of a reply or chunk: a list, or None; another type raises.
nb::object candidates_of(nb::handle response);
rt::coro::Task<nb::object> flush_text_buffer(nb::object, nb::object buffer, nb::object output,
                                             nb::object streamer);
rt::coro::Task<nb::object> process_text(nb::object self, nb::object part, nb::object output,
                                        nb::object buffer, nb::object streamer);
void process_attachment(nb::handle self, nb::handle part, nb::handle output);
// Adds the streamed call waiting in the buffer, if any, to `output`.
void finish_pending_call(nb::handle buffer, nb::handle output);
rt::coro::Task<nb::object> process_tool_call(nb::object self, nb::object part, nb::object output,
                                             nb::object buffer, nb::object streamer);
rt::coro::Task<nb::object> process_thinking(nb::object self, nb::object part, nb::object output,
                                            nb::object buffer, nb::object streamer);
rt::coro::Task<nb::object> process_code_exec(nb::object, nb::object part, nb::object output,
                                             nb::object streamer);
void process_code_exec_result(nb::handle, nb::handle part, nb::handle output);
void process_citation(nb::handle, nb::handle response, nb::handle output, nb::handle buffer);
void process_analytics(nb::handle self, nb::handle response, nb::handle output);
void flush_citation_buffer(nb::handle, nb::handle buffer, nb::handle output);
rt::coro::Task<nb::object> process_standard_output(nb::object self, nb::object response, nb::object output);

// --- stream handling (google_lm_invoker_stream.cpp) ------------------------------------------

rt::coro::Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config,
                                            nb::object streamer);

}  // namespace inference::lm_invoker::google
