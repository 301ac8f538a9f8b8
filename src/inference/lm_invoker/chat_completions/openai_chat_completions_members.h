// Internals shared by the translation units of
// ravu_inference.lm_invoker.openai_chat_completions_lm_invoker.
#pragma once

#include "rt/json/wire.h"

#include "inference/client_management/support.h"
#include "inference/lm_invoker/chat_completions/openai_chat_completions_lm_invoker.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/chat_completions/schema/openai_chat_completions.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker::openai_chat_completions {

constexpr const char* kModule = "ravu_inference.lm_invoker.openai_chat_completions_lm_invoker";

using client_management::interned;
using client_management::truthy;
using openai::DocRef;
using openai::element_of;
using openai::text;

// Members of the class, added by the unit that implements them.
void add_format_members(rt::py::ClassBuilder& b);
void add_parse_members(rt::py::ClassBuilder& b);
void add_stream_members(rt::py::ClassBuilder& b);

// Called once the class exists: each unit keeps the class's own function objects, to
// tell a hook a subclass keeps from one it overrides.
void init_format_hooks(nb::handle cls);
void init_parse_hooks(nb::handle cls);
void init_stream_hooks(nb::handle cls);

// The response parsing steps of one call, bound to the invoker: each step runs our own
// code where the invoker's class keeps the hook, and the override otherwise (which gets
// the wire object of the element, or `original` when given).
class Parser {
 public:
  explicit Parser(nb::handle self);

  const nb::object& self() const { return self_; }
  bool thinking() const { return thinking_; }

  void raise_if_response_error(const DocRef& doc, Element response, nb::handle original) const;
  // The thinking, text and tool calls of one choice's message.
  void process_message(const DocRef& doc, Element message, nb::handle output) const;
  void process_citations(const DocRef& doc, Element response, nb::handle original,
                         nb::handle output) const;
  void process_analytics(const DocRef& doc, Element response, nb::handle original,
                         nb::handle output) const;
  void normalize_output_tool_calls(nb::handle output) const;

 private:
  nb::object self_;
  bool thinking_ = false;
  unsigned own_ = 0;  // bit per hook the class keeps
};

// Whether the class of `self` keeps the member `name` as `own` (the object stored in the
// class namespace when it was built).
inline bool keeps(nb::handle self, nb::handle name, nb::handle own) {
  return _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()) == own.ptr();
}

// The class member `name` as stored (not bound), or an invalid handle.
nb::handle own_member(nb::handle cls, const char* name);

nb::object lookup(const char* dotted);
using rt::py::get;

}  // namespace inference::lm_invoker::openai_chat_completions
