// ravu_inference.exceptions.extractor_strategy.common_strategy: the transport errors
// that every provider meets, and HTTP status errors that carry a response.
#include <string>

#include "inference/exceptions/exceptions.h"
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

using exceptions::Kind;
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.common_strategy";

// httpx's names, and beside them the same failures of our own transport, which is
// loaded as ravu_inference._http and ravu_core._http. Our transport tells a failed name
// look-up and a failed TLS handshake apart; httpx raises ConnectError for both. A reply
// over one of the client's own limits is no failure of the provider's.
struct TransportRow {
  const char* name;
  Kind kind;
  bool httpx;
  bool ours;
};

constexpr TransportRow kTransportRows[] = {
    {"RemoteProtocolError", Kind::APIConnection, true, true},
    {"ConnectError", Kind::APIConnection, true, true},
    {"NameResolutionError", Kind::APIConnection, false, true},
    {"TLSError", Kind::APIConnection, false, true},
    {"ReadError", Kind::APIConnection, true, true},
    {"WriteError", Kind::APIConnection, true, true},
    {"CloseError", Kind::APIConnection, true, false},
    {"ProxyError", Kind::APIConnection, true, true},
    {"ResponseTooLargeError", Kind::InvokerRuntime, false, true},
    {"ConnectTimeout", Kind::APITimeout, true, true},
    {"ReadTimeout", Kind::APITimeout, true, true},
    {"WriteTimeout", Kind::APITimeout, true, true},
    {"PoolTimeout", Kind::APITimeout, true, true},
};

rt::py::Immortal common_class;

nb::object extract_status_code(nb::handle, nb::handle error) {
  nb::object response = read_attr(error, "response");
  if (response.is_none()) return nb::none();
  int truth = PyObject_IsTrue(response.ptr());
  if (truth < 0) throw nb::python_error();
  if (!truth) return nb::none();
  return read_attr(response, "status_code");
}

}  // namespace

void init_common_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies transport errors common to every provider.");
  nb::dict table;
  for (const TransportRow& row : kTransportRows) {
    nb::handle cls = exceptions::error_class(row.kind);
    if (row.httpx) table[nb::str(("httpx." + std::string(row.name)).c_str())] = cls;
    if (row.ours) {
      for (const char* module : {"ravu_inference._http.", "ravu_core._http."})
        table[nb::str((module + std::string(row.name)).c_str())] = cls;
    }
  }
  m.attr("HTTP_ERROR_MAPPING") = table;
  rt::py::module_types(m, {{"HTTP_ERROR_MAPPING", kTextTable}});

  rt::py::ClassBuilder b("CommonExtractionStrategy", kModule);
  b.doc("Classifies connection failures and time-outs of the HTTP transport by class name, "
        "and any error that carries a `response` by its status code.");
  b.base(base_strategy());
  b.attr("exception_mapping", nb::steal<nb::dict>(PyDict_Copy(table.ptr())));
  b.method("_extract_status_code", &extract_status_code, nb::arg("self"), nb::arg("error").none(),
           "The status code of the error's `response`, or None.");
  annotate_members(b);
  common_class = b.build();
  m.attr("CommonExtractionStrategy") = *common_class;
}

nb::handle common_strategy() { return *common_class; }

}  // namespace inference::exceptions::strategy
