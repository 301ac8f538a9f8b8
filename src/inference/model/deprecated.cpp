// ravu_inference.model.deprecated: the descriptor that stands in a model-name table for a
// retired or superseded model; its first read in the process logs one warning.
#include <string>

#include "inference/model/modules.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/logging.h"
#include "rt/py/module_tree.h"

namespace inference::model {
namespace {

// Implements a Python descriptor that holds a model name and a reason, and returns the name on
// read. The factories word the reason and call the class, Python then passes the attribute's name
// to `__set_name__`, and `__get__` uses that name to decide whether to warn. The set
// `_warned_names` sits on the class, so all descriptors share it and each qualified name warns
// once until `reset_warnings` empties it. A read gives the model name whether or not it warns.
constexpr const char* kModule = "ravu_inference.model.deprecated";

void init(nb::handle self, nb::str value, nb::str reason) {
  self.attr("value") = value;
  self.attr("reason") = reason;
  // Empty until `__set_name__` runs; `get` treats an empty name as one it can't remember.
  self.attr("name") = nb::str("");
}

// Empties the set in place instead of binding a new one, so every holder of the same set object
// sees the reset, and each constant warns again on its next read.
void reset_warnings(nb::handle cls) { cls.attr("_warned_names").attr("clear")(); }

nb::object with_reason(nb::handle cls, nb::str value, const std::string& reason) {
  return cls(value, nb::str(reason.c_str()));
}

// Only formats the date and never compares it with today: 2026-08-01 gives "Retired August 01,
// 2026.", with a zero-padded day, even when read before that day.
nb::object retired_factory(nb::handle cls, nb::str value, nb::handle retired_on) {
  std::string date = nb::cast<std::string>(retired_on.attr("strftime")("%B %d, %Y"));
  return with_reason(cls, value, "Retired " + date + ".");
}

nb::object superseded_factory(nb::handle cls, nb::str value, nb::handle replacement) {
  return with_reason(cls, value, "Superseded by " + rt::py::str(replacement) + ".");
}

// Python calls this while it creates the owning class. The name joins class and attribute, as in
// "OpenAIEM.TEXT_EMBEDDING_ADA_002", and leaves out the module, so same-named attributes of
// same-named classes in two modules share one warning.
void set_name(nb::handle self, nb::handle owner, nb::handle name) {
  self.attr("name") =
      nb::str((rt::py::str(owner.attr("__name__")) + "." + rt::py::str(name)).c_str());
}

nb::object get(nb::handle self, nb::handle obj, nb::handle owner) {
  nb::object name = self.attr("name");
  nb::object warned = self.attr("_warned_names");
  int seen = PySet_Contains(warned.ptr(), name.ptr());
  // A negative result means the lookup raised, so the pending Python error is passed on instead of
  // being taken for "seen".
  if (seen < 0) throw nb::python_error();
  nb::object value = self.attr("value");
  if (seen) return value;
  // A read through the class passes the owner; a direct `__get__(obj)` call may leave it out, and
  // then the type of `obj` stands in. Its `__module__` picks the logger, so the warning appears
  // under the module of the class that was read.
  nb::handle cls =
      owner.is_none() ? nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))) : owner;
  rt::py::Logger logger = rt::py::Logger::named(rt::py::str(cls.attr("__module__")));
  logger.warning("Model constant " + rt::py::repr(name) + " (" + rt::py::str(value) +
                 ") is deprecated. " + rt::py::str(self.attr("reason")));
  // An unbound descriptor (attached after its class was made) has no name to remember.
  if (PyObject_IsTrue(name.ptr()) == 1) warned.attr("add")(name);
  return value;
}

}  // namespace

void init_deprecated() {
  nb::module_ m = rt::py::define_module(
      kModule, "Defines the descriptor for model constant deprecation warnings.");
  rt::py::ClassBuilder b("Deprecated", kModule);
  b.doc(
      "A model-name constant that is retired or superseded: reads give the model name, and "
      "the first read in the process logs one deprecation warning.");
  // One set made here serves all instances; `get` adds to it through `self` without rebinding it,
  // which would hide the shared one.
  b.attr("_warned_names", nb::set());
  b.method("__init__", &init, nb::arg("self"), nb::arg("value"), nb::arg("reason"),
           "Keeps the model name and the reason the warning gives.");
  b.classmethod("reset_warnings", &reset_warnings, nb::arg("cls"),
                "Resets the deduplication cache for deprecation warnings.");
  b.classmethod("retired", &retired_factory, nb::arg("cls"), nb::arg("value"),
                nb::arg("retired_on"),
                "A constant for a model the provider retired on `retired_on`.");
  b.classmethod("superseded", &superseded_factory, nb::arg("cls"), nb::arg("value"),
                nb::arg("replacement"), "A constant for a model replaced by `replacement`.");
  // Shares its function with `superseded`, so both give the same "Superseded by ..." wording.
  b.classmethod("preview", &superseded_factory, nb::arg("cls"), nb::arg("value"),
                nb::arg("replacement"),
                "A constant for a preview model whose stable successor is `replacement`.");
  b.method("__set_name__", &set_name, nb::arg("self"), nb::arg("owner"), nb::arg("name"),
           "Records the qualified name `Owner.attribute` under which the constant warns.");
  // `obj` must accept None because Python passes None when the constant is read on the class
  // itself, the usual way to read a table.
  b.method("__get__", &get, nb::arg("self"), nb::arg("obj").none(),
           nb::arg("owner").none() = nb::none(),
           "The model name; the first read of this constant logs its deprecation warning.");
  rt::py::method_types(b, "retired", {{"retired_on", "datetime.date"}, {"return", "Self"}});
  rt::py::method_types(b, "superseded", {{"replacement", "str"}, {"return", "Self"}});
  rt::py::method_types(b, "preview", {{"replacement", "str"}, {"return", "Self"}});
  rt::py::method_types(b, "__set_name__", {{"owner", "type"}, {"name", "str"}});
  rt::py::method_types(b, "__get__",
                       {{"obj", "object"}, {"owner", "type | None"}, {"return", "str"}});
  m.attr("Deprecated") = b.build();
  rt::py::set_all(m, {"Deprecated"});
}

}  // namespace inference::model
