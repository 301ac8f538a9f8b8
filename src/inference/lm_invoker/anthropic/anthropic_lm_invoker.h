// Internals shared by the translation units of ravu_inference.lm_invoker.anthropic_lm_invoker.
//
// Hooks a subclass overrides are reached through attribute lookup on `self`; where the
// invoker's class keeps them, our own C++ code runs on the parsed reply directly, and an
// override receives wire objects (attribute access, `model_dump()`).
#pragma once

#include <memory>

#include "inference/_providers/anthropic_client.h"
#include "inference/_providers/api_client.h"
#include "inference/client_management/support.h"
#include "inference/lm_invoker/anthropic/schema/anthropic.h"
#include "inference/lm_invoker/provider.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker::anthropic {

constexpr const char* kModule = "ravu_inference.lm_invoker.anthropic_lm_invoker";

using rt::json::Element;
using DocRef = std::shared_ptr<const rt::json::Document>;
using client_management::interned;
using client_management::truthy;

void init_modules();  // the vocabulary, the operation namespaces, then the invoker module

// Members of the class, added by the unit that implements them.
void add_parse_members(rt::py::ClassBuilder& b);
void add_stream_members(rt::py::ClassBuilder& b);
// Called once the class exists: keeps the class's own hook objects.
void init_parse_hooks(nb::handle cls);
void init_stream_hooks(nb::handle cls);
// Whether the class of `self` keeps `_process_standard_output`.
bool keeps_standard(nb::handle self);

// The streamed road (`_invoke_streaming`).
rt::coro::Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config,
                                            nb::object streamer);
// `client.beta.messages.<call>(model=..., messages=..., **config)` on our client, or on
// any other client object through its Python surface.
nb::dict request_kwargs(nb::handle self, nb::handle messages, nb::handle config);

// The class member `name` as stored (not bound), or an invalid handle.
nb::handle own_member(nb::handle cls, const char* name);
// Whether the class of `self` keeps the member `name` as `own`.
inline bool keeps(nb::handle self, const char* name, const rt::py::Immortal& own) {
  return own && _PyType_Lookup(Py_TYPE(self.ptr()), interned(name).ptr()) == own.ptr();
}
nb::handle invoker_class();

using rt::py::get;

using providers::reply_element;
using providers::anthropic::BlockKind;

// Where a content block's members stand in what came, for the errors that name them: a
// reply's `content` item, or a stream event's `content_block`.
struct BlockPaths {
  std::string_view block, type, text, citations, cited_text, id, name, input, thinking, signature, data,
      tool_use_id, content;
};
extern const BlockPaths kReplyBlock, kStreamedBlock;

// The reply parsing of one call, bound to the invoker: the six block processors, the
// analytics and the recombination, each our own where the class keeps the hook.
class Parser {
 public:
  explicit Parser(nb::handle self);

  // The processors of a block of kind `kind` (where the class keeps them all; else every
  // processor, in their fixed order); `streamer` and `block_id` are None on the standard road.
  rt::coro::Task<void> block(DocRef doc, BlockKind kind, Element block, const BlockPaths& at, nb::object output,
                             nb::object streamer, nb::object block_id);
  void analytics(const DocRef& doc, Element message, nb::handle output);
  nb::object postprocess(nb::handle output);
  // The LMOutput of a whole reply message.
  rt::coro::Task<nb::object> standard(DocRef doc, Element message);

  const nb::object& self() const { return self_; }
  bool keeps_analytics() const { return own_analytics_; }

 private:
  nb::object self_;
  nb::object structured_;  // `_extract_structured_output` when a response schema is set
  bool own_blocks_ = false, own_analytics_ = false, own_postprocess_ = false;
};

// A new LMOutput.
nb::object new_output();

}  // namespace inference::lm_invoker::anthropic
