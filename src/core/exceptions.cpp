// ravu_core.exceptions: the base of every error the packages raise.
#include "core/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace core {
namespace {

// Builds a dict subclass for diagnostics and an exception class that carries one with its message.
// Both classes stay in statics because the hooks need them after initialisation: the constructor
// to make the record, and the super calls to name the class they start from.
constexpr const char* kModule = "ravu_core.exceptions";

rt::py::Immortal base_error_class;
rt::py::Immortal debug_info_class;

void base_error_init(nb::handle self, nb::object message, nb::object debug_info) {
  // The search starts after BaseError itself, not after the type of `self`; for a subclass
  // instance the latter would find this constructor again and recurse.
  rt::py::super(*base_error_class, self).attr("__init__")(message);
  self.attr("message") = message;
  // A given mapping is copied into a new DebugInfo, so keys added later to either one do not show
  // in the other; None gives an empty record.
  nb::object info = debug_info.is_none() ? debug_info_class() : debug_info_class(debug_info);
  self.attr("debug_info") = info;
}

// Records whether a subclass is an abstract family base; further keywords go on to the
// next class in the MRO, as a cooperative hook does.
void base_error_init_subclass(nb::handle cls, bool abstract, nb::kwargs kwargs) {
  // Set on each subclass, so the flag is not inherited: a child of a class declared with
  // `abstract=True` gets False unless it passes the keyword too.
  nb::setattr(cls, "_abstract", nb::bool_(abstract));
  rt::py::super(*base_error_class, cls).attr("__init_subclass__")(**kwargs);
}

// Reads the attribute and not the exception's args, so the text follows a message that is
// reassigned later.
nb::object base_error_str(nb::handle self) { return nb::str(self.attr("message")); }

}  // namespace

void init_exceptions() {
  nb::module_ m = rt::py::define_module(kModule, "Base error class and its debug record.");

  rt::py::ClassBuilder info("DebugInfo", kModule);
  info.doc("Developer diagnostics of an error: a mapping from text keys to values.");
  // Being a real dict, the record passes the dict check in the retry runner, which looks for
  // "retry_after" in it.
  info.base(reinterpret_cast<PyObject*>(&PyDict_Type));
  debug_info_class = info.build();
  m.attr("DebugInfo") = *debug_info_class;

  rt::py::ClassBuilder b("BaseError", kModule);
  b.doc("Base of the packages' errors: a finished message and a `DebugInfo` record.");
  b.base(PyExc_Exception);
  b.attr("code", nb::none());
  // Set directly because __init_subclass__ runs for subclasses only, not for the class that
  // defines it.
  b.attr("_abstract", nb::bool_(true));
  b.method("__init__", &base_error_init, nb::arg("self"), nb::arg("message").none() = "",
           nb::arg("debug_info") = nb::none(),
           nb::sig("def __init__(self, message: str = '', debug_info: DebugInfo | Mapping[str, "
                   "Any] | None = None) -> None"));
  rt::py::attribute_types(b, {{"code", "ClassVar[str | None]"},
                              {"message", "str"},
                              {"debug_info", "DebugInfo"}});
  b.classmethod("__init_subclass__", &base_error_init_subclass, nb::arg("cls"), nb::kw_only(),
                nb::arg("abstract") = false, nb::arg("kwargs"));
  b.method("__str__", &base_error_str, nb::arg("self"));
  base_error_class = b.build();
  m.attr("BaseError") = *base_error_class;
  rt::py::set_all(m, {"BaseError", "DebugInfo"});
}

}  // namespace core
