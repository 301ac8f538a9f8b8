// ravu_core.retry.config: the retry policy record.
#include "core/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace core::retry {
namespace {

// Declares the RetryConfig record type and the module that holds it. init_config defines the
// module and hands build_config to defer_module; build_config adds the fields to a RecordBuilder,
// binds the built type and sets the module's public names. The type holds settings, and no retry
// loop runs here.
constexpr const char* kModule = "ravu_core.retry.config";

// Packs a default and an inclusive lower bound into the keyword form field_info takes: with `ge`
// 0, the value 0 is accepted and -1 is not.
nb::object bounded(nb::handle default_value, double ge) {
  nb::dict kw;
  kw["default"] = default_value;
  kw["ge"] = nb::float_(ge);
  return rt::records::field_info(nb::borrow<nb::kwargs>(kw));
}

void build_config(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object number = ty::builtin("float");
  rt::records::RecordBuilder b("RetryConfig", kModule);
  b.doc(
      "How `retry` runs an operation: `timeout` seconds per attempt (None or 0: no limit), "
      "`max_retries` further attempts after the first, exponential backoff from `base_delay` "
      "up to `max_delay` seconds with optional full jitter, and `error_translators` applied "
      "in order to every failure.");
  // The four numeric fields share the bound 0. `error_translators` gets a factory, so each record
  // starts with its own empty list.
  b.field_info("max_retries", ty::builtin("int"), bounded(nb::int_(0), 0))
      .field_info("timeout", ty::optional(number), bounded(nb::none(), 0))
      .field_info("base_delay", number, bounded(nb::float_(0.5), 0))
      .field_info("max_delay", number, bounded(nb::float_(10.0), 0))
      .field("jitter", ty::builtin("bool"), nb::bool_(true))
      .field_factory("error_translators", ty::list_of(rt::py::lookup("typing.Callable")),
                     ty::builtin("list"));
  // A misspelt key would otherwise be dropped and its setting silently lost.
  b.config("extra", nb::str("forbid"));
  m.attr("RetryConfig") = b.build();
  rt::py::set_all(m, {"RetryConfig"});
}

}  // namespace

void init_config() {
  nb::module_ m = rt::py::define_module(kModule, "The retry policy record.");
  rt::py::defer_module(m, &build_config);
}

}  // namespace core::retry
