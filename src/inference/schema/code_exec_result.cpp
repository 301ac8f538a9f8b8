// ravu_inference.schema.code_exec_result: one run of model-written code at the provider.
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {

constexpr const char* kModule = "ravu_inference.schema.code_exec_result";

namespace {

void build_code_exec_result(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  // Needed as a real type for the union below, so the attachment package has to be resolvable when
  // this builder runs.
  nb::object attachment = rt::py::lookup("ravu_inference.schema.attachment.Attachment");
  rt::records::RecordBuilder b("CodeExecResult", kModule);
  b.doc("The result of one code execution: its id, the code and its outputs in order "
        "(texts and attachments).");
  // With a default on each field, a result can be created empty and filled later: id "", code ""
  // and output []. The list comes from a factory so that two results never share one.
  b.field("id", str_t, nb::str(""))
      .field("code", str_t, nb::str(""))
      .field_factory("output", ty::list_of(ty::union_of({str_t, attachment})), ty::builtin("list"));
  // No __repr__ is defined here, so str() shows the record's own.
  b.str_as_repr();
  m.attr("CodeExecResult") = b.build();
  rt::py::set_all(m, {"CodeExecResult"});
}

}  // namespace

void init_code_exec_result() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the code execution result schema.");
  rt::py::defer_module(m, &build_code_exec_result);
}

}  // namespace inference::schema
