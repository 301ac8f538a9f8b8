// ravu_inference.schema.stream_buffer: the accumulator of one streamed response, holding
// the block that is open while a provider's deltas arrive.
#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

constexpr const char* kModule = "ravu_inference.schema.stream_buffer";

namespace {

void build_stream_buffer(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("StreamBuffer", kModule);
  b.doc("Defines a schema for tracking LM invocation streaming buffer.");
  for (const char* name : {"id", "type", "text", "thinking"}) b.field(name, str_t, nb::str(""));
  b.field_factory("tool_call", ty::dict_of(str_t, ty::any()), ty::builtin("dict"))
      .field_factory("citations", ty::list_of(companion("ravu_core.schema.Chunk")),
                     ty::builtin("list"));
  m.attr("StreamBuffer") = b.build();
}

}  // namespace

void init_stream_buffer() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the stream buffer schema.");
  // Plain texts, compared by equality with a buffer's `type`.
  rt::py::ClassBuilder kinds("StreamBufferType", kModule);
  kinds.doc("Defines stream buffer type constants.");
  kinds.attr("CITATION", nb::str("citation"))
      .attr("TEXT", nb::str("text"))
      .attr("THINKING", nb::str("thinking"))
      .attr("TOOL_CALL", nb::str("tool_call"));
  m.attr("StreamBufferType") = kinds.build();

  rt::py::defer_module(m, &build_stream_buffer);
}

}  // namespace inference::schema
