// ravu_core.schema.chunk: content with its metadata (citations, retrieved passages).
#include "core/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace core::schema {
namespace {

// Declares the Chunk record: optional text or bytes with an id, metadata and an optional score.
// init_chunk defines the module and passes build_chunk to defer_module; the built type calls
// new_id when a chunk comes without an id.
constexpr const char* kModule = "ravu_core.schema.chunk";

nb::object new_id() {
  static constinit rt::py::Once uuid4{[] { return rt::py::lookup("uuid.uuid4"); }};
  return nb::str(uuid4());
}

void build_chunk(nb::module_& m) {
  namespace ty = rt::py::typing;
  rt::records::RecordBuilder b("Chunk", kModule);
  b.doc("Content with its metadata, such as a citation or a retrieved passage.");
  // Ids and metadata come from factories, because a plain default would be one value shared by all
  // chunks.
  b.field_factory("id", ty::builtin("str"), nb::cpp_function(&new_id))
      .field("content", ty::optional(ty::union_of({ty::builtin("str"), ty::builtin("bytes")})),
             nb::none())
      .field_factory("metadata", ty::dict_of(ty::builtin("str"), ty::any()), ty::builtin("dict"))
      .field("score", ty::optional(ty::builtin("float")), nb::none());
  m.attr("Chunk") = b.build();
  rt::py::set_all(m, {"Chunk"});
}

}  // namespace

void init_chunk() {
  nb::module_ m = rt::py::define_module(kModule, "The content chunk record.");
  rt::py::defer_module(m, &build_chunk);
}

}  // namespace core::schema
