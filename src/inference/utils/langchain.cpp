// ravu_inference.utils.langchain: LangChain chat and embedding models from a class path,
// and back. langchain-core is imported when a model is first loaded.
#include <string>

#include "inference/companion.h"
#include "inference/utils/modules.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::utils {
namespace {

// Builds a LangChain model from a dotted class path and derives a name and path from an existing
// model. Loading splits the path at its last dot, runs the package check, imports the module,
// verifies the class and calls it with the merged keyword arguments. The reverse direction reads
// the name from `model_dump` and shortens the class's module to its top-level package, so its path
// loads again only if that package exports the class.
constexpr const char* kModule = "ravu_inference.utils.langchain";
// The keys of a model's dump that may hold its name, tried in this order.
constexpr const char* kModelNameKeys[] = {"model", "model_name", "model_id"};

// Class paths can come from configuration files: only LangChain chat model and embeddings
// classes are constructed.
void check_langchain_class(nb::handle cls, const std::string& path) {
  static constinit rt::py::Once check{[] { return optional_packages_check(kModule); }};
  static rt::py::Immortal bases;
  // Filled only after both lookups succeed, so a failed import is tried again on the next call.
  if (!bases) {
    check("langchain_core");
    bases = nb::make_tuple(rt::py::lookup("langchain_core.language_models.BaseChatModel"),
                           rt::py::lookup("langchain_core.embeddings.Embeddings"));
  }
  // PyObject_IsSubclass raises TypeError for a non-class, so a path naming a function or constant
  // is turned into 0 first and gets the ValueError below. A negative result means a Python error
  // is already set.
  int ok = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), bases.ptr()) : 0;
  if (ok < 0) throw nb::python_error();
  if (!ok)
    rt::py::raise_value_error("The class path " + rt::py::quoted(path) +
                              " does not name a LangChain chat model or embeddings class.");
}

nb::object load_langchain_model(nb::handle model_class_path, nb::handle model_name,
                                nb::handle model_kwargs) {
  static constinit rt::py::Once check{[] { return optional_packages_check(kModule); }};
  static constinit rt::py::Once import_module{
      [] { return rt::py::lookup("importlib.import_module"); }};
  std::string path = rt::py::text_argument(model_class_path, "model_class_path");
  // "pkg.sub.Cls" splits into module "pkg.sub" and class "Cls"; a path without a dot has no module
  // to import.
  size_t dot = path.rfind('.');
  if (dot == std::string::npos)
    rt::py::raise_value_error("Invalid format: " + rt::py::quoted(path) +
                              ". Expected '<package>.<class>'.");
  nb::str module_path(path.substr(0, dot).c_str());
  check(module_path);
  nb::object cls = import_module(module_path).attr(path.substr(dot + 1).c_str());
  check_langchain_class(cls, path);

  nb::dict kwargs;
  // Passed even when the name is None.
  kwargs["model"] = model_name;
  if (!model_kwargs.is_none()) {
    // Calling `dict` accepts any mapping or iterable of pairs and makes a copy, so the caller's
    // object is not the one merged.
    nb::dict extra = nb::steal<nb::dict>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), model_kwargs.ptr()));
    if (!extra.is_valid()) throw nb::python_error();
    kwargs = rt::py::join_kwargs(kwargs, extra, nb::cast<std::string>(cls.attr("__qualname__")));
  }
  PyObject* model = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!model) throw nb::python_error();
  return nb::steal(model);
}

nb::dict parse_model_data(nb::handle model) {
  nb::object data = model.attr("model_dump")();
  nb::object get = data.attr("get");
  nb::object name;
  // The first truthy value wins: `{"model": "", "model_name": "m1"}` gives "m1". Missing keys give
  // None and are passed over.
  for (const char* key : kModelNameKeys) {
    nb::object value = get(key);
    int truthy = PyObject_IsTrue(value.ptr());
    // A value's own truth test can raise, which is reported as a negative number.
    if (truthy < 0) throw nb::python_error();
    if (truthy) {
      name = value;
      break;
    }
  }
  if (!name.is_valid()) rt::py::raise_value_error("The model name is not found in the model data.");
  // The class under its top-level package, whichever submodule defines it.
  nb::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(model.ptr()));
  std::string module = nb::cast<std::string>(cls.attr("__module__"));
  // A class `Chat` defined in "pkg.models.base" becomes "pkg.Chat". Without a dot, `find` returns
  // npos and the whole module name is kept.
  std::string path = module.substr(0, module.find('.')) + "." +
                     nb::cast<std::string>(cls.attr("__name__"));
  nb::dict result;
  result["name"] = name;
  result["path"] = nb::str(path.c_str());
  return result;
}

}  // namespace

void init_langchain() {
  nb::module_ m = rt::py::define_module(kModule, "Defines LangChain related utilities.");
  // A Python set has no order; the order of preference lives in the array, which
  // `parse_model_data` reads directly.
  nb::set keys;
  for (const char* key : kModelNameKeys) keys.add(key);
  m.attr("MODEL_NAME_KEYS") = keys;
  m.def("load_langchain_model", &load_langchain_model, nb::arg("model_class_path"),
        nb::arg("model_name").none(), nb::arg("model_kwargs").none(),
        "A LangChain chat model or embeddings object of the class at `model_class_path`, built "
        "with `model=model_name` and `model_kwargs`.");
  m.def("parse_model_data", &parse_model_data, nb::arg("model"),
        "{\"name\": the model's name, \"path\": its class under the top-level package}.");
  rt::py::set_all(m, {"load_langchain_model", "parse_model_data"});
}

}  // namespace inference::utils
